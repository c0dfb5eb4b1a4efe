// Feeds arbitrary bytes, as a daemon's answer, to every decoder of the
// administrator API's records and to the reading of a refusal: nothing may
// crash, a refusal always names a code, and what decodes keeps the rules
// its consumers rely on.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/core/admin_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::companion::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<LibraryAdminError> refusal = RefusalOf(400, text);
  if (!refusal || refusal->kind == LibraryAdminError::Case::kUnavailable) std::abort();
  if (refusal->kind == LibraryAdminError::Case::kRejected && refusal->code.empty()) std::abort();
  if (RefusalOf(200, text).has_value()) std::abort();

  if (auto list = DecodeLibraryList(text)) {
    for (const AdminLibrary& library : list->users) {
      (void)library.BoundAccountLabel();  // only that it does not crash
      const auto body = SaveLibraryBody(library);
      if (body.at("id") != library.id || !body.at("directories").is_array()) std::abort();
    }
  }
  if (auto library = DecodeAdminLibrary(text)) {
    std::vector<std::string> paths;
    for (const AdminLibraryDir& dir : library->directories.value_or(std::vector<AdminLibraryDir>{}))
      paths.push_back(dir.path);
    // The merge never lets a nested pair in, whatever the paths.
    const std::vector<std::string> merged = MergeNonNestedPaths({}, paths);
    for (size_t i = 0; i < merged.size(); ++i) {
      for (size_t j = i + 1; j < merged.size(); ++j) {
        if (PathsNest(merged[i], merged[j])) std::abort();
      }
    }
  }
  // Only a crash or a sanitizer report matters here, not the answers.
  (void)DecodeAdminOverview(text);
  (void)DecodePairCodeResponse(text);
  (void)DecodeSystemPhotosStatus(text);
  return 0;
}

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "{}",
      R"({"error":"dir_outside"})",
      R"({"error":"no_lan"})",
      R"({"users":[{"id":"lib_1","name":"家庭","directories":[{"path":"/a"},{"path":"/a/b"}],)"
      R"("backupEnabled":true,"backupInbox":"/a/in","backupUser":"u","boundAccountName":" x ",)"
      R"("organize":[{"path":"/a","state":"done","finishedAt":1700000000}]}]})",
      R"({"id":"l","name":"n","directories":[{"path":"/x/../y"},{"path":"rel"},{"path":"/y/z"}]})",
      R"({"deviceID":"d","version":"v","phoneListen":":1","adminListen":":1","tls":true,)"
      R"("inboxEnabled":false,"storageKnown":true,"faceAvailable":false,)"
      R"("clients":[{"name":"p","lastSeenAt":-1}],"scan":{"done":true}})",
      R"({"png":"iVBO","payload":"p","running":true,"thumbOk":1})",
      R"({"users":[null]})",
  };
}
