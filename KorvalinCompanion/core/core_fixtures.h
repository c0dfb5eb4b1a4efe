#pragma once

// Test support for the companion core: a made-up environment and file modes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/application_support.h"

namespace korvalin::companion::core::fixtures {

// An environment holding exactly `vars`.
inline Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it != vars.end() ? it->second : "";
  };
}

// The permission bits of `path` (links not followed); 0 when it is missing.
inline mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A place no private folder may be made in.
struct ForeignDirectory {
  std::string name;
  std::string path;
};

// Made below `dir`: a link to a directory, and, when the test runs as root
// (only root can give a directory away), a directory of another user that
// anybody may write to, as another user could leave one in /tmp.
inline std::vector<ForeignDirectory> MakeForeignDirectories(const std::string& dir) {
  std::filesystem::create_directories(dir + "/target");
  std::filesystem::create_symlink(dir + "/target", dir + "/link");
  std::vector<ForeignDirectory> made = {{"a link to a directory", dir + "/link"}};
  if (::geteuid() == 0) {
    const std::string foreign = dir + "/foreign";
    EXPECT_EQ(::mkdir(foreign.c_str(), 0777), 0);
    EXPECT_EQ(::chmod(foreign.c_str(), 0777), 0);
    EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    made.push_back({"another user's directory", foreign});
  }
  return made;
}

}  // namespace korvalin::companion::core::fixtures
