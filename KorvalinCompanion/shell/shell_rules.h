#pragma once

// The decisions of the main window's shell that need no window: the polling
// pace, what the sidebar's rows and service footer say, and what the service
// settings show for the network, the scan and the event log.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/core/config_model.h"
#include "KorvalinCompanion/core/lan_interface_address.h"
#include "KorvalinCompanion/core/status_records.h"
#include "KorvalinCompanion/core/theme.h"

namespace korvalin::companion::shell {

// The source of every event-log line the service controls write.
inline constexpr std::string_view kServiceSource = "服务";

// Pauses of the polling loops.
inline constexpr std::chrono::milliseconds kIdlePause{4000};
inline constexpr std::chrono::milliseconds kBusyPause{800};
inline constexpr std::chrono::milliseconds kSettingsPause{2000};
inline constexpr std::chrono::milliseconds kCopyFlashTime{1500};

// How many event-log entries the settings sheet shows, newest first.
inline constexpr size_t kShownLogEntries = 40;

// The shell's pause after a refresh: short while a scan is unfinished or a
// phone upload is reported active (an upload without the active flag does
// not count), else the idle pause.
std::chrono::milliseconds ShellRefreshPause(const std::optional<core::ScanStatus>& scan,
                                            const std::optional<core::StorageStatus>& storage);

// The signed-in badge: the trimmed user name, "管理员" when there is none.
std::string BadgeName(const std::optional<std::string>& signed_in_name);
// The badge's accessibility label: the name followed by "，管理员".
std::string BadgeAccessibleLabel(std::string_view name);

// The subtitle of a library's row in the sidebar.
std::string LibraryRowSubtitle(const core::AdminLibrary& library);
// The hint of an empty library list.
std::string_view EmptyLibraryListHint(bool running);

// A status line's colour role and word.
enum class StatusTone { kAccent, kPositive, kWarning, kSecondary };
struct ServiceStatus {
  StatusTone tone;
  std::string_view text;
  bool operator==(const ServiceStatus&) const = default;
};
// The sidebar's footer: starting, running, failed, stopped, in that order.
ServiceStatus FooterStatus(bool starting, bool running, bool has_start_error);
// The settings sheet's service row: starting, running, stopped.
ServiceStatus SettingsStatus(bool starting, bool running);
core::ColorPair ToneColor(StatusTone tone);

// Event-log texts of the service controls.
std::string StartedLine(int64_t port);                              // sidebar start succeeded
std::string StartFailedLine(std::string_view description);          // sidebar start failed
inline constexpr std::string_view kStoppedLine = "已停止本地服务";  // sidebar stop
inline constexpr std::string_view kSettingsStartedLine = "已从服务配置页启动";
inline constexpr std::string_view kSettingsStoppedLine = "已从服务配置页停止";
inline constexpr std::string_view kKeepRunningOnLine = "已开启退出后常驻（LaunchAgent）";
inline constexpr std::string_view kKeepRunningOffLine = "已关闭常驻，改回随 App 启停";

// The interface the network card shows: the one whose key is `selected`,
// else (or when it left the list) the first; none for an empty list.
std::optional<core::LanInterfaceAddress> ShownInterface(
    const std::vector<core::LanInterfaceAddress>& addresses,
    const std::optional<std::string>& selected);
// What phones dial: the address, ":" and the port, with no scheme.
std::string AccessAddress(const core::LanInterfaceAddress& address, int64_t port);
// An option of the interface picker: "en0 · 192.0.2.7".
std::string InterfaceOptionTitle(const core::LanInterfaceAddress& address);

// The scan line of the service card: "整理完成" or "正在整理 3/10".
std::string ScanLine(const core::ScanStatus& status);
// A scan root's title: its name, or the last component of its path.
std::string ScanRootTitle(const core::ScanRootItem& root);
// "共 3 个（已入库 ≠ 一定扫完）".
std::string ScanRootCountLine(size_t count);
// The "设备" value: the health answer's device id, else the configured one.
std::string DeviceText(const std::optional<core::DaemonHealth>& health,
                       const core::ConfigModel& config);
// The "版本" value, none when the row is hidden.
std::optional<std::string> VersionText(const std::optional<core::DaemonHealth>& health);
// A status row's value: "—" in place of an empty one.
std::string StatusValue(std::string_view value);

// The indices of the entries the event-log card shows: the last `limit`,
// newest first.
std::vector<size_t> ShownLogIndices(size_t count, size_t limit = kShownLogEntries);

// The configuration as the shell prepares it on appearing: the folders filed
// into the default group when there are no groups, then renormalised.
core::ConfigModel PreparedConfig(core::ConfigModel config);

}  // namespace korvalin::companion::shell
