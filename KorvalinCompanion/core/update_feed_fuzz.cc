// Feeds arbitrary bytes to the update feed's reader: whatever decodes must
// give a decision that offers only a higher build with an https address.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::companion::core;
  auto feed = DecodeCompanionFeed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!feed) return 0;
  for (int64_t current : {int64_t{0}, int64_t{57}}) {
    const CompanionUpdateDecision decision = DecideUpdate(current, feed->macos);
    if (decision.kind == UpdateDecisionKind::kAvailable &&
        (!decision.release || decision.release->build <= current ||
         !IsHttpsURL(decision.release->url))) {
      std::abort();
    }
  }
  return 0;
}

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "{}",
      R"({"macos":null})",
      R"({"macos":{"version":"1.4.2","build":58,"url":"https://u/k.zip","sha256":"ab",)"
      R"("notes":"n","force":false,"signature":"c2ln"}})",
      R"({"macos":{"version":"1","build":-1,"url":"HTTPS://@:1","sha256":""}})",
  };
}
