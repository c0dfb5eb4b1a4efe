#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace korvalin::fixtures {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// Runs `body` in a forked child that then exits normally, running static
// destructors as any test binary does at its end; returns the exit status.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::exit(0);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ScopedTempDirTest, RemovesItsTreeButNothingALinkPointsAt) {
  ScopedTempDir outside("outside");
  Touch(outside.File("keep"));
  std::string path;
  {
    ScopedTempDir dir("scoped");
    path = dir.Path();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("scoped-"));
    fs::create_directories(dir.File("a/b"));
    Touch(dir.File("a/b/file"));
    fs::create_directory_symlink(outside.Path(), dir.File("a/to-outside"));
    fs::create_symlink(outside.File("keep"), dir.File("link-to-file"));
    // A directory a permission test locked is removed all the same.
    ASSERT_EQ(::chmod(dir.File("a").c_str(), 0500), 0);
  }

  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside.File("keep")));
}

// Drops every capability of this process: root then meets file permissions
// as any owner does, without needing another user that can reach the
// temporary directory.
bool DropCapabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(ScopedTempDirTest, RemovesWhatATestLockedWithoutPrivileges) {
  std::string path;
  const int status = InChild([&] {
    if (!DropCapabilities()) std::_Exit(10);
    {
      ScopedTempDir dir("locked");
      path = dir.Path();
      std::error_code ec;
      fs::create_directories(dir.File("a/b"), ec);
      Touch(dir.File("a/b/file"));
      if (ec || ::chmod(dir.File("a/b").c_str(), 0) != 0 ||
          ::chmod(dir.File("a").c_str(), 0500) != 0) {
        std::_Exit(11);
      }
      // Without the capabilities the lock holds, as for any user.
      if (::access(dir.File("a/b/file").c_str(), F_OK) == 0) std::_Exit(12);
    }
    std::_Exit(fs::exists(fs::symlink_status(path)) ? 13 : 0);
  });

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ScopedTempDirTest, EachOwnerGetsItsOwnDirectory) {
  ScopedTempDir a("same");
  ScopedTempDir b("same");

  EXPECT_NE(a.Path(), b.Path());
}

TEST(ScopedTempDirTest, ParentCanBeChosen) {
  ScopedTempDir parent("parent");
  ScopedTempDir child("child", parent.Path());

  EXPECT_EQ(fs::path(child.Path()).parent_path(), fs::path(parent.Path()));
}

TEST(MakeTempDirUntilExitTest, RemovedWhenTheProcessExits) {
  ScopedTempDir shared("shared");
  const std::string record = shared.File("made");

  const int status = InChild([&] {
    const std::string dir = MakeTempDirUntilExit("until-exit");
    Touch(dir + "/file");
    std::ofstream(record) << dir;
  });

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string made;
  std::ifstream(record) >> made;
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));
}

// A forked child that exits must not take its parent's directories along:
// only the process that made a directory removes it.
TEST(MakeTempDirUntilExitTest, ForkedChildLeavesTheParentsDirectoriesAlone) {
  const std::string dir = MakeTempDirUntilExit("parent-owned");
  auto scoped = std::make_unique<ScopedTempDir>("parent-scoped");
  const std::string scoped_path = scoped->Path();

  const int status = InChild([&] { scoped.reset(); });

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_directory(scoped_path));
}

}  // namespace
}  // namespace korvalin::fixtures
