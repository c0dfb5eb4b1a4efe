// The pairing request body, which reaches the daemon from any phone on the
// network before it holds a token. Whatever the bytes, decoding must not
// fail unsafely, and a body it accepts, written again, must read back the
// same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/serve/pairing_internal.h"

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      R"({"libraryId":"lib-1","pairingCode":"CODE","accountId":"ann","accountName":"Ann"})",
      R"({"libraryId":"free","pairingCode":null,"accountId":"\u00e9\ud83d\ude00"})",
      R"({"accountName":"a\"b\\c\n","libraryId":"x","libraryId":"y"})",
      R"({"libraryId":1,"pairingCode":"CODE"})",
      R"({"libraryId":"free","extra":[1,{"a":null}]})",
      "{\"libraryId\":\"free\"} \n",
      "{} {}",
      "[\"free\"]",
      "null",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<serve::PairBody> got = serve::DecodePairBody(body);
  if (!got) return 0;
  base::JSONWriter out;
  out.BeginObject()
      .Field("libraryId", got->library_id)
      .Field("pairingCode", got->pairing_code)
      .Field("accountId", got->account_id)
      .Field("accountName", got->account_name)
      .EndObject();
  const std::optional<serve::PairBody> again = serve::DecodePairBody(out.str());
  if (!again || again->library_id != got->library_id || again->pairing_code != got->pairing_code ||
      again->account_id != got->account_id || again->account_name != got->account_name) {
    std::abort();
  }
  return 0;
}
