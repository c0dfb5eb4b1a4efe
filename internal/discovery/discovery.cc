#include "internal/discovery/discovery.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"

namespace korvalin::discovery {
namespace {

std::string_view TrimRight(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view Trim(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return TrimRight(text, c);
}

// Case-insensitive; the suffix is ASCII, and no other character lowers to
// one of its letters, so comparing the last bytes is enough.
bool EndsWithLocal(std::string_view text) {
  constexpr std::string_view kSuffix = ".local";
  if (text.size() < kSuffix.size()) return false;
  return base::AsciiEqualFold(text.substr(text.size() - kSuffix.size()), kSuffix);
}

// Host names like "Mac-mini.local." make poor instance names: the ".local"
// suffixes go, and the remaining dots, which DNS-SD browsers show as label
// separators, become dashes.
std::string BonjourInstanceName(std::string_view text) {
  text = TrimRight(base::TrimSpace(text), '.');
  while (!text.empty() && EndsWithLocal(text)) {
    text.remove_suffix(6);
    text = base::TrimSpace(TrimRight(text, '.'));
  }
  if (text.empty()) return "";
  std::string name(text);
  for (char& c : name) {
    if (c == '.') c = '-';
  }
  return std::string(Trim(name, '-'));
}

}  // namespace

std::string Descriptor::InstanceName() const {
  std::string name = BonjourInstanceName(instance_name);
  if (name.empty()) name = BonjourInstanceName(device_id);
  return name;
}

base::Result<void> Descriptor::Validate() const {
  if (base::TrimSpace(device_id).empty()) return base::Fail("discovery: DeviceID 不能为空");
  if (InstanceName().empty()) {
    return base::Fail("discovery: 实例名不能为空（且无 DeviceID 可兜底）");
  }
  if (port < 1 || port > 65535) return base::Failf("discovery: 端口非法: {}", port);
  return {};
}

std::vector<std::string> Descriptor::TextRecord() const {
  std::vector<std::string> txt;
  if (!device_id.empty()) txt.push_back("id=" + device_id);
  if (!version.empty()) txt.push_back("v=" + version);
  return txt;
}

}  // namespace korvalin::discovery
