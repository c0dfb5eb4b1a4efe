#pragma once

// The hand-over to the installer: a status file of one line, a progress
// window and an installer script that run as processes of their own and
// outlive the companion, which quits so that its bundle can be replaced.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// The status file's lines, in order; "done" closes the progress window.
inline constexpr std::string_view kStatusStopping = "正在关闭照片服务";
inline constexpr std::string_view kStatusReplacing = "正在更换程序";
inline constexpr std::string_view kStatusOpening = "正在打开新版本";
inline constexpr std::string_view kStatusDone = "done";
// Written by the installer when it stops at a failing step; the old
// application is then still in place.
inline constexpr std::string_view kStatusFailed = "更新没有完成，旧版本没有改动";

// The program inside the bundle that the installer opens.
inline constexpr std::string_view kCompanionProgram = "KorvalinCompanion";
// The progress window's program inside the bundle.
inline constexpr std::string_view kProgressProgram = "korvalin-update-progress";

// Replaces the status file's line with `line` and a line feed, atomically.
base::Result<void> WriteStatusLine(const std::string& path, std::string_view line);

// The installer, a bash script taking the process id to wait for, the new
// bundle, the bundle to replace and the status file as arguments.
std::string_view InstallerScript();

// Starts `argv` in a session of its own with its standard streams on
// /dev/null and does not wait for it: the child's process id.
base::Result<pid_t> SpawnDetached(const std::vector<std::string>& argv);

// Writes the installer script to a fresh temporary file of mode 0755 and
// starts it with bash, to wait for `wait_pid` to end and then replace
// `destination` by a copy of `source`. Fails when the script cannot be
// written, made executable or started.
base::Result<pid_t> LaunchInstaller(const std::string& destination, const std::string& source,
                                    const std::string& status_file, pid_t wait_pid);

// Starts the progress window `program` on the status file; a failure only
// means no window.
void ShowInstallProgressWindow(const std::string& program, const std::string& status_file);

}  // namespace korvalin::companion::core

namespace korvalin::companion::core {

// The step the progress window shows: the status file's first line, or
// kStatusStopping when the file cannot be read.
std::string ReadProgressStep(const std::string& status_file);

}  // namespace korvalin::companion::core
