// The request bodies of file verification, the verified deletions and the
// scan trigger and cancellation: bytes from any phone that holds a token.
// Every input goes through each decoder. Whatever the bytes, decoding must
// not fail unsafely, and what a decoder accepts, written again, must read
// back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/verify.h"

namespace {

using korvalin::base::JSONWriter;
using korvalin::serve::VerifyItem;

// Writes only the array; the caller must have written the key it belongs to. Items and groups
// share it, so both are rewritten in the same form.
void WriteItems(JSONWriter& out, const std::vector<VerifyItem>& items) {
  out.BeginArray();
  for (const VerifyItem& item : items) {
    out.BeginObject()
        .Field("fileId", item.file_id)
        .Field("revision", item.revision)
        .Field("sha256", item.sha256)
        .EndObject();
  }
  out.EndArray();
}

// Equal means the same items in the same order, compared field by field. The sizes are compared
// first, which keeps the index into `b` within range.
bool SameItems(const std::vector<VerifyItem>& a, const std::vector<VerifyItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].file_id != b[i].file_id || a[i].revision != b[i].revision ||
        a[i].sha256 != b[i].sha256) {
      return false;
    }
  }
  return true;
}

// Rejecting the input is a valid outcome and ends the check. An accepted list is written as JSON
// and decoded again; a second decoding that fails or differs aborts, which the fuzzer reports as a
// crash.
void CheckItems(std::string_view body) {
  using namespace korvalin::serve;
  const auto items = DecodeVerifyItems(body, "items");
  if (!items) return;
  JSONWriter out;
  out.BeginObject().Key("items");
  WriteItems(out, *items);
  out.EndObject();
  const auto again = DecodeVerifyItems(out.str(), "items");
  if (!again || !SameItems(*items, *again)) std::abort();
  // Each item is a copy, so normalising leaves the decoded list alone. An item that fails the
  // first call is passed over; only one that passed must pass again.
  for (VerifyItem item : *items) {
    // A well-formed item stays so once normalised again.
    if (NormalizeVerifyItem(item) && !NormalizeVerifyItem(item)) std::abort();
  }
}

// The same round trip for groups. A group without members is written as an empty list and not
// dropped, so the number of groups must survive too.
void CheckGroups(std::string_view body) {
  using namespace korvalin::serve;
  const auto groups = DecodeVerifyGroups(body);
  if (!groups) return;
  JSONWriter out;
  out.BeginObject().Key("groups").BeginArray();
  for (const std::vector<VerifyItem>& members : *groups) {
    out.BeginObject().Key("members");
    WriteItems(out, members);
    out.EndObject();
  }
  out.EndArray().EndObject();
  const auto again = DecodeVerifyGroups(out.str());
  // Equal counts are required before the loop below indexes both lists together.
  if (!again || again->size() != groups->size()) std::abort();
  for (size_t i = 0; i < groups->size(); ++i) {
    if (!SameItems((*groups)[i], (*again)[i])) std::abort();
  }
}

void CheckScanTrigger(std::string_view body) {
  using namespace korvalin;
  httpx::Request r = httpx::Request::Make("POST", "/v1/scan", std::string(body));
  const auto trigger = serve::DecodeScanTriggerBody(r);
  if (!trigger) return;
  (void)serve::SelectedScanPaths(*trigger);  // either answer is fine; only a crash is not
  JSONWriter out;
  // All three fields are written even when empty, so an empty value must decode to the same as one
  // the input left out.
  out.BeginObject().Key("roots").BeginObject();
  for (const auto& [name, path] : trigger->roots) out.Field(name, path);
  out.EndObject().Field("path", trigger->path).Key("paths").BeginArray();
  for (const std::string& path : trigger->paths) out.String(path);
  out.EndArray().EndObject();
  // A second request is built because the decoder takes its body from a request, not from a
  // string.
  httpx::Request again_request = httpx::Request::Make("POST", "/v1/scan", out.str());
  const auto again = serve::DecodeScanTriggerBody(again_request);
  if (!again || again->roots != trigger->roots || again->path != trigger->path ||
      again->paths != trigger->paths) {
    std::abort();
  }
}

void CheckScanCancel(std::string_view body) {
  using namespace korvalin;
  const auto path = serve::DecodeScanCancelPath(body);
  if (!path) return;
  JSONWriter out;
  out.BeginObject().Field("path", *path).EndObject();
  const auto again = serve::DecodeScanCancelPath(out.str());
  // Compares the results with their state: `path` holds a value here, so a second decoding that
  // fails counts as a difference as well.
  if (again != path) std::abort();
}

}  // namespace

// Starting inputs near the decoders' edges: values padded with blanks, a digest ending in
// upper-case digits, null in place of objects and lists, a repeated key, text after the first
// value, a surrogate pair, and bodies that are blank or no object. Each one reaches all four
// checks, whichever body it resembles.
std::vector<std::string> KorvalinFuzzSeeds() {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
  return {
      R"({"items":[{"fileId":")" + id + R"(","revision":" 12-34- ","sha256":" )" + sha + R"( "}]})",
      R"({"items":[null,{"fileId":1}],"items":[]})",
      R"({"groups":[{"members":[{"fileId":")" + id + R"(","revision":"r","sha256":")" + sha +
          R"("}]},null,{"members":null}]})",
      R"({"groups":[{"members":{}}]} trailing)",
      R"({"roots":{"Photos":"/srv/photos","b":null},"path":" /srv/photos/a ","paths":["x",null]})",
      R"({"paths":["/a","/a"," "],"path":"/b","extra":[1,{"a":null}]})",
      R"({"path":"\u00e9\ud83d\ude00"})",
      " \n\t",
      "{} {}",
      "[\"free\"]",
      "null",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view of the fuzzer's buffer, which is valid only during this call; nothing may keep it
  // afterwards.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckItems(body);
  CheckGroups(body);
  CheckScanTrigger(body);
  CheckScanCancel(body);
  return 0;
}
