/*
 * Turns service, library, scan and network state into the pauses, texts, colours and selections
 * the shell shows. The functions keep no state between calls: each works from its arguments and
 * returns a value, so they can be called in any order. Optional inputs stand for answers not yet
 * available, and each function picks its own fallback for them. Where several conditions hold at
 * once, the order of the checks decides which one is shown.
 */
#include "KorvalinCompanion/shell/shell_rules.h"

#include <algorithm>

#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::companion::shell {

// A missing status counts as idle, so with neither answer the pause is 4000 ms; one unfinished
// scan alone brings it down to 800 ms.
std::chrono::milliseconds ShellRefreshPause(const std::optional<core::ScanStatus>& scan,
                                            const std::optional<core::StorageStatus>& storage) {
  const bool scanning = scan.has_value() && !scan->done;
  const bool uploading =
      storage.has_value() && storage->upload_enabled && storage->upload_active.value_or(false);
  return scanning || uploading ? kBusyPause : kIdlePause;
}

std::string BadgeName(const std::optional<std::string>& signed_in_name) {
  if (signed_in_name) {
    std::string_view trimmed = base::TrimSpace(*signed_in_name);
    // A name of nothing but whitespace trims to empty and falls through to the default, just like
    // a missing one.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "管理员";
}

std::string BadgeAccessibleLabel(std::string_view name) { return std::string(name) + "，管理员"; }

// A bound account wins over the folder count, and a missing directory list counts as zero folders.
std::string LibraryRowSubtitle(const core::AdminLibrary& library) {
  const std::string bound = library.BoundAccountLabel();
  if (!bound.empty()) return "已绑定 " + bound;
  const size_t folders = library.directories ? library.directories->size() : 0;
  if (folders > 0) return std::to_string(folders) + " 个目录";
  return "还没有目录";
}

std::string_view EmptyLibraryListHint(bool running) {
  return running ? "还没有图库。点右上角 + 新建。" : "启动服务后，可用 + 新建图库。";
}

// Running is tested before the error, so an error left from an earlier attempt does not hide a
// service that is now up.
ServiceStatus FooterStatus(bool starting, bool running, bool has_start_error) {
  if (starting) return {StatusTone::kAccent, "正在启动"};
  if (running) return {StatusTone::kPositive, "运行中"};
  if (has_start_error) return {StatusTone::kWarning, "启动失败"};
  return {StatusTone::kSecondary, "未启动"};
}

ServiceStatus SettingsStatus(bool starting, bool running) {
  // Passing false means the warning tone cannot appear here; a failed start reads as stopped.
  return FooterStatus(starting, running, /*has_start_error=*/false);
}

core::ColorPair ToneColor(StatusTone tone) {
  switch (tone) {
    case StatusTone::kAccent:
      return core::kAccent;
    case StatusTone::kPositive:
      return core::kPositive;
    case StatusTone::kWarning:
      return core::kWarning;
    case StatusTone::kSecondary:
      // Leaves the switch for the final return, which also gives any value outside the enumerators
      // a colour.
      break;
  }
  return core::kTextSecondary;
}

std::string StartedLine(int64_t port) { return "本地服务已启动，端口 " + std::to_string(port); }

std::string StartFailedLine(std::string_view description) {
  return "启动失败：" + std::string(description);
}

std::optional<core::LanInterfaceAddress> ShownInterface(
    const std::vector<core::LanInterfaceAddress>& addresses,
    const std::optional<std::string>& selected) {
  if (addresses.empty()) return std::nullopt;
  if (selected) {
    auto it = std::find_if(addresses.begin(), addresses.end(),
                           [&](const core::LanInterfaceAddress& a) { return a.ID() == *selected; });
    // A key that matches nothing is not an error: control falls to the first address, which exists
    // because the empty list returned above.
    if (it != addresses.end()) return *it;
  }
  return addresses.front();
}

std::string AccessAddress(const core::LanInterfaceAddress& address, int64_t port) {
  return address.ipv4 + ":" + std::to_string(port);
}

std::string InterfaceOptionTitle(const core::LanInterfaceAddress& address) {
  return address.name + " · " + address.ipv4;
}

std::string ScanLine(const core::ScanStatus& status) {
  if (status.done) return "整理完成";
  return "正在整理 " + std::to_string(status.processed) + "/" + std::to_string(status.total);
}

std::string ScanRootTitle(const core::ScanRootItem& root) {
  if (!root.name.empty()) return root.name;
  // Without a name or a path the title is empty, and PathBase is not called.
  if (root.path.empty()) return "";
  return base::PathBase(root.path);
}

std::string ScanRootCountLine(size_t count) {
  return "共 " + std::to_string(count) + " 个（已入库 ≠ 一定扫完）";
}

std::string DeviceText(const std::optional<core::DaemonHealth>& health,
                       const core::ConfigModel& config) {
  // The health answer wins even when its device id is empty; the configured id is used only when
  // there is no answer.
  return health ? health->device_id : config.device_id;
}

std::optional<std::string> VersionText(const std::optional<core::DaemonHealth>& health) {
  if (!health || health->version.empty()) return std::nullopt;
  return health->version;
}

std::string StatusValue(std::string_view value) { return value.empty() ? "—" : std::string(value); }

std::vector<size_t> ShownLogIndices(size_t count, size_t limit) {
  std::vector<size_t> shown;
  // Counts down with i one above the index, so the unsigned value stops at 0 without wrapping.
  // With count 42 and limit 40 it yields 41 down to 2; a count of 0 yields nothing.
  for (size_t i = count; i > 0 && shown.size() < limit; --i) shown.push_back(i - 1);
  return shown;
}

// Works on its own copy, so the caller's configuration stays as it was. The default group is
// created first so that normalising also covers it.
core::ConfigModel PreparedConfig(core::ConfigModel config) {
  config.CreateDefaultGroupIfNeeded();
  config.NormalizeDirectoryGroups();
  return config;
}

}  // namespace korvalin::companion::shell
