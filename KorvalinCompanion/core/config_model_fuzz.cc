// Feeds arbitrary bytes to the reader of the stored configuration: whatever
// decodes must encode back to the same record, and the folder rules must
// hold on it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/config_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::companion::core;
  auto config = DecodeConfigModel(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto again = DecodeConfigModel(EncodeConfigModel(*config));
  if (!again || !(*again == *config)) std::abort();
  (void)config->Validate();  // only its own invariants matter here
  config->AddRootPaths({" /added "}, "ungrouped");
  if (config->authorized_roots.empty()) std::abort();
  config->RemoveRootPath("/added");
  return 0;
}

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "{}",
      R"({"authorizedRoots":["/a"],"directoryGroups":[{"id":"ungrouped","name":"未分组",)"
      R"("rootPaths":["/a"," /b "]}],"dataDir":"","deviceID":"","instanceName":"","port":8765,)"
      R"("backupInbox":"/in","backupUser":"u","keepRunningAfterQuit":false,"tlsEnabled":true,)"
      R"("resumeServiceAfterUpdate":false})",
      R"({"port":-1,"directoryGroups":[{"id":"g","name":"n","rootPaths":[]},{"id":"h"}]})",
      R"({"port":1e3,"tlsEnabled":null,"authorizedRoots":[null]})",
      R"([{"port":1}])",
  };
}
