// Feeds arbitrary bytes, as a daemon's answer, to every status record's
// decoder: whatever decodes must encode back to the same record, and the chip
// and the face line must take any decoded value, however far its times lie.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/status_records.h"

namespace {

using namespace korvalin::companion::core;

// A body that does not decode is a normal outcome and ends the check. The comparison is between
// records, not JSON texts, because unknown keys and null optionals in the input are gone after
// encoding.
template <typename T>
void RoundTrip(std::string_view body) {
  auto record = DecodeRecord<T>(body);
  if (!record) return;
  auto again = DecodeRecord<T>(EncodeRecord(*record));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

// The same bytes go to each decoder in turn, so no input byte is spent on choosing one. Root
// entries and single clients are reached only through the lists that hold them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<DaemonHealth>(body);
  RoundTrip<ScanStatus>(body);
  RoundTrip<ScanRootsResponse>(body);
  RoundTrip<StorageStatus>(body);
  RoundTrip<ScanTriggerRequest>(body);
  RoundTrip<ScanTriggerResponse>(body);
  RoundTrip<ScanCancelRequest>(body);
  if (auto faces = DecodeRecord<FaceStatus>(body)) {
    RoundTrip<FaceStatus>(body);
    if (FaceStatusLine(*faces).empty()) std::abort();
  }
  if (auto clients = DecodeRecord<ConnectedClientsResponse>(body)) {
    RoundTrip<ConnectedClientsResponse>(body);
    // A fixed clock keeps a failing input reproducible. Against it a lastSeenAt of
    // -9223372036854775808 lies further back than int64 seconds can count.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // Each mode starts from a fresh hysteresis, so the first pass cannot influence the second. No
    // result is compared here; the calls only have to survive.
    for (bool aggregate : {true, false}) {
      ConnectedClientChipHysteresis hysteresis;
      hysteresis.Update(ConnectedChipState(clients->clients, now, aggregate,
                                           kChipActiveWithinSeconds, kChipStaleWithinSeconds));
    }
  }
  return 0;
}

// The seeds mix accepted shapes with a rejected null client. The two client literals without a
// comma between them join into one seed holding both int64 extremes.
std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "{}",
      R"({"deviceID":"d","version":"v","status":"ok"})",
      R"({"phase":"p","processed":1,"total":2,"done":false,"roots":[{"name":"a","path":"/a","state":"s","total":3}]})",
      R"({"roots":[{"name":"a","path":"/a"}],"count":1})",
      R"({"available":true,"candidates":9223372036854775807,"analyzed":-1,"pending":1,"running":false,"phase":"waiting"})",
      R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":true,"uploadLastAt":"2026-01-01T00:00:00Z"})",
      R"({"clients":[{"id":"i","name":" ","platform":"IOS","remoteAddr":"r","lastSeenAt":-9223372036854775808},)"
      R"({"id":"j","name":"n","remoteAddr":"r","lastSeenAt":9223372036854775807}]})",
      R"({"roots":{"a":"/a"},"path":" ","paths":["x",""]})",
      R"({"status":"busy","error":"scan already running"})",
      R"({"clients":[null]})",
  };
}
