#pragma once

// Temporary directories for tests that leave nothing behind. ScopedTempDir
// removes its directory when it goes away; MakeTempDirUntilExit is for
// helpers that hand out a plain path, and removes at process exit. Either way
// nothing outlives the test binary (short of a crash), so a suite run many
// times does not fill the temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvalin::fixtures {

namespace temp_dir_internal {

// Gives the owner full rights on `dir` and on every directory below it, so
// that what a permission test locked can be removed. Links are never
// followed.
inline void OpenUp(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(dir, ec);
  if (ec || !std::filesystem::is_directory(status)) return;
  const auto mode = static_cast<mode_t>(status.permissions()) & 07777;
  ::fchmodat(AT_FDCWD, dir.c_str(), mode | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) OpenUp(it->path());
}

// Removes `path` with everything below it. remove_all deletes links rather
// than what they point at, so nothing outside the tree is touched.
inline void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  OpenUp(path);
  std::filesystem::remove_all(path, ec);
  if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), ec.message().c_str());
}

// Every directory still to be removed at exit, with the process that made
// it: a forked child that exits must leave its parent's directories alone.
class Registry {
 public:
  static Registry& Get() {
    static Registry registry;
    return registry;
  }

  ~Registry() {
    const pid_t self = ::getpid();
    for (const Entry& entry : entries_) {
      if (entry.owner == self) RemoveTree(entry.path);
    }
  }

  void Add(const std::string& path) {
    std::lock_guard lock(mu_);
    entries_.push_back({path, ::getpid()});
  }

  void Forget(const std::string& path) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path; });
  }

 private:
  struct Entry {
    std::string path;
    pid_t owner;
  };

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Makes `parent`/`prefix`-XXXXXX and registers it for removal at exit. A
// test cannot go on without its directory, so failing to make one aborts.
inline std::string MakeRegisteredDir(std::string_view prefix, const std::string& parent) {
  std::string pattern = parent;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern.append(prefix).append("-XXXXXX");
  // The registry is made first, so that it outlives a static owner.
  Registry& registry = Registry::Get();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  registry.Add(pattern);
  return pattern;
}

}  // namespace temp_dir_internal

// A fresh, empty directory named `prefix`-XXXXXX under `parent`, removed with
// its contents when this object goes away (or, if it is leaked, when the
// process exits). Anything running in it, child processes included, must
// have ended by then. Neither copyable nor movable: the directory belongs to
// one owner.
class ScopedTempDir {
 public:
  // `parent` defaults to the test framework's temporary directory; programs
  // without the framework (benchmarks, fuzz drivers) pass their own.
  explicit ScopedTempDir(std::string_view prefix = "test",
                         const std::string& parent = ::testing::TempDir())
      : path_(temp_dir_internal::MakeRegisteredDir(prefix, parent)), owner_(::getpid()) {}

  ~ScopedTempDir() {
    if (::getpid() != owner_) return;
    temp_dir_internal::RemoveTree(path_);
    temp_dir_internal::Registry::Get().Forget(path_);
  }

  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // The directory, without a trailing slash.
  const std::string& Path() const { return path_; }

  // The path of `rel` inside the directory (nothing is created).
  std::string File(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
  pid_t owner_;
};

// A fresh, empty directory named `prefix`-XXXXXX under the test framework's
// temporary directory, removed with its contents when the process exits. For
// helpers that return a plain path and so cannot tie it to an owner.
inline std::string MakeTempDirUntilExit(std::string_view prefix) {
  return temp_dir_internal::MakeRegisteredDir(prefix, ::testing::TempDir());
}

// The names in `dir`, sorted; none when it is missing.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvalin::fixtures
