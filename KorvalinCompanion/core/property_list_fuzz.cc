// Fuzz entry: any bytes as an agent file. Reading never crashes, and what
// reads back writes and reads again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/launch_agent.h"
#include "KorvalinCompanion/core/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvalin::companion::core::ReadPropertyList;
  using korvalin::companion::core::WritePropertyList;
  auto value = ReadPropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto xml = WritePropertyList(*value);
  if (!xml) return 0;  // text the reader took through entities XML cannot carry
  auto again = ReadPropertyList(*xml);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}

// The daemon's agent file, and the shapes other writers use.
std::vector<std::string> KorvalinFuzzSeeds() {
  using namespace korvalin::companion::core;
  const PlistValue agent = DaemonAgentPropertyList(
      "/Apps/K & K.app/Contents/MacOS/korvalind",
      {"serve", "--allow", "/照片/<2024>", "--tls=true"}, "/home/o/.config/KorvalinCompanion",
      {{"KORVALIN_API_BASE", "https://api.test/v1/"}});
  return {
      WritePropertyList(agent).value_or(""),
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<!-- c -->\n<plist version=\"1.0\"><dict>"
      "<key>A</key><string>&#x263A;&amp;</string><key>N</key><integer>-4</integer>"
      "<key>L</key><array><true/><false></false><dict/><array/><string/></array></dict></plist>",
  };
}
