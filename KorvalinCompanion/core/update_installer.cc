#include "KorvalinCompanion/core/update_installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

#include "KorvalinCompanion/core/update_archive.h"
#include "internal/base/file.h"

extern char** environ;

namespace korvalin::companion::core {
namespace {

// Every path arrives as an argument and is only ever quoted, never pasted
// into the text. The bundle is swapped so that a failing step leaves the
// old application where it was: the new copy is staged beside it, the old
// one renamed aside, the new one renamed in, and only then the old removed.
constexpr std::string_view kInstallerScript = R"SH(#!/bin/bash
set -euo pipefail
parent=$1
source_bundle=$2
destination=$3
status=$4

say() {
  printf '%s\n' "$1" >"$status.$$" && mv -f -- "$status.$$" "$status"
}

folder=$(dirname -- "$destination")
staging="$folder/.korvalin-update-$$.app"
aside="$folder/.korvalin-previous-$$.app"
finished=0
on_exit() {
  if [ "$finished" != 1 ]; then
    if [ ! -e "$destination" ] && [ -e "$aside" ]; then
      mv -T -- "$aside" "$destination" || true
    fi
    rm -rf -- "$staging" || true
    say "更新没有完成，旧版本没有改动" || true
  fi
}
trap on_exit EXIT

say "正在关闭照片服务"
while kill -0 "$parent" 2>/dev/null; do
  sleep 0.3
done

say "正在更换程序"
rm -rf -- "$staging"
cp -a -- "$source_bundle" "$staging"
rm -rf -- "$aside"
mv -T -- "$destination" "$aside"
mv -T -- "$staging" "$destination"
finished=1
rm -rf -- "$aside" || true

say "正在打开新版本"
setsid -f -- "$destination/Contents/MacOS/KorvalinCompanion" </dev/null >/dev/null 2>&1
sleep 0.8
say "done"
)SH";

}  // namespace

base::Result<void> WriteStatusLine(const std::string& path, std::string_view line) {
  std::string text(line);
  text += '\n';
  return base::WriteFileAtomic(path, text, 0644);
}

std::string_view InstallerScript() { return kInstallerScript; }

base::Result<pid_t> SpawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the child survives the companion and any signal
  // sent to the companion's process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(base::Error::Os("fork/exec", argv[0], err));
  return pid;
}

base::Result<pid_t> LaunchInstaller(const std::string& destination, const std::string& source,
                                    const std::string& status_file, pid_t wait_pid) {
  const std::string script = TemporaryItemPath("korvalin-update-", ".sh");
  TRY(base::WriteFileAtomic(script, kInstallerScript, 0755));
  if (::chmod(script.c_str(), 0755) != 0) {
    return std::unexpected(base::Error::Os("chmod", script, errno));
  }
  return SpawnDetached(
      {"/bin/bash", script, std::to_string(wait_pid), source, destination, status_file});
}

void ShowInstallProgressWindow(const std::string& program, const std::string& status_file) {
  // The window only shows progress: the installer runs without it.
  (void)SpawnDetached({program, status_file});
}

}  // namespace korvalin::companion::core

namespace korvalin::companion::core {

std::string ReadProgressStep(const std::string& status_file) {
  auto text = base::ReadFile(status_file);
  if (!text) return std::string(kStatusStopping);
  const size_t end = text->find('\n');
  return end == std::string::npos ? *text : text->substr(0, end);
}

}  // namespace korvalin::companion::core
