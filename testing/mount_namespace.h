#pragma once

// Mounts for tests that need a second file system or a read-only one,
// made inside a private mount namespace of one thread: the machine's own
// mounts never change, and what the test mounts disappears with the thread
// and the processes it started.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace korvalin::fixtures {

// Runs `body` on a thread of its own whose mount namespace is private.
// Mounts made there are seen by that thread and by the processes it starts
// (they keep the namespace after the thread ends). Returns an empty text
// after running `body`, or why the namespace could not be made (then `body`
// did not run: the caller skips).
inline std::string RunWithPrivateMounts(const std::function<void()>& body) {
  std::string refused;
  std::thread([&] {
    // A single thread may leave the process's mount namespace; its file
    // system context is unshared with it.
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return refused;
}

// A fresh tmpfs on `dir`; call inside RunWithPrivateMounts.
inline void MountTmpfs(const std::string& dir) {
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0)
      << dir << ": " << std::strerror(errno);
}

// `dir` bound onto itself and made read-only; call inside
// RunWithPrivateMounts. The directory stays writable outside.
inline void BindReadOnly(const std::string& dir) {
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0)
      << dir << ": " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << dir << ": " << std::strerror(errno);
}

}  // namespace korvalin::fixtures
