/*
 * Drives the folder rules with made-up environments and checks their effects in real temporary
 * directories. EnvOf supplies each row's variables, so the results do not depend on those of the
 * machine. The directory tests then read modes back from disk, both where a call must tighten them
 * and where a refusal must leave them alone.
 */
#include "KorvalinCompanion/core/application_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using fixtures::EnvOf;
using fixtures::Mode;
using ::korvalin::fixtures::ScopedTempDir;

TEST(ApplicationSupportDirectoryTest, Cases) {
  struct Row {
    std::string name;
    Getenv getenv;
    std::optional<std::string> want;
  };
  // The trailing slash of "/xdg/" is cleaned away. The relative "x" is passed over rather than
  // resolved against the working directory.
  const std::vector<Row> rows = {
      {"XDG_CONFIG_HOME", EnvOf({{"XDG_CONFIG_HOME", "/xdg/"}, {"HOME", "/home/u"}}), "/xdg"},
      {"relative XDG_CONFIG_HOME: HOME", EnvOf({{"XDG_CONFIG_HOME", "x"}, {"HOME", "/home/u"}}),
       "/home/u/.config"},
      {"HOME only", EnvOf({{"HOME", "/home/u"}}), "/home/u/.config"},
      {"neither", EnvOf({}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ApplicationSupportDirectory(row.getenv), row.want);
  }
}

TEST(TokenDirectoryTest, ApplicationSupportIsMadeWhenMissing) {
  ScopedTempDir dir("support");
  // Two missing levels, so the parent must be made as well.
  const std::string support = dir.File("new/config");

  const std::string got = TokenDirectory(EnvOf({{"XDG_CONFIG_HOME", support}}));

  EXPECT_EQ(got, support + "/KorvalinCompanion");
  EXPECT_TRUE(std::filesystem::is_directory(support));
  // No group or other bit may be set, whatever the owner's bits are.
  EXPECT_EQ(Mode(support) & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(got));  // the folder itself is made by its writers
}

TEST(TokenDirectoryTest, FallbacksArePerUser) {
  ScopedTempDir dir("fallback");
  // A file where Application Support should be: it cannot be made.
  std::ofstream(dir.File("blocked")) << "x";
  // The parent is a regular file, so creating the folder fails even for root, whom permission bits
  // would not stop.
  const std::string blocked = dir.File("blocked/config");
  const std::string uid = std::to_string(::geteuid());
  struct Row {
    std::string name;
    Getenv getenv;
    std::string want;
  };
  // TokenDirectory does not create its fallbacks, so "/run/user/7" need not exist. The first row
  // sets TMPDIR too, which shows that the runtime directory wins.
  const std::vector<Row> rows = {
      {"no Application Support: the runtime directory",
       EnvOf({{"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/var/tmp"}}),
       "/run/user/7/KorvalinCompanion"},
      {"Application Support cannot be made: the runtime directory",
       EnvOf({{"XDG_CONFIG_HOME", blocked}, {"XDG_RUNTIME_DIR", "/run/user/7"}}),
       "/run/user/7/KorvalinCompanion"},
      {"no runtime directory: a folder named for this user in TMPDIR",
       EnvOf({{"XDG_CONFIG_HOME", blocked}, {"TMPDIR", "/var/tmp"}}),
       "/var/tmp/KorvalinCompanion-" + uid},
      {"relative runtime directory and TMPDIR: /tmp",
       EnvOf({{"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "tmp"}}), "/tmp/KorvalinCompanion-" + uid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TokenDirectory(row.getenv), row.want);
  }
}

TEST(EnsurePrivateDirectoryTest, MakesAndTightensOwnDirectories) {
  ScopedTempDir dir("private");
  const std::string fresh = dir.File("a/b");
  const std::string loose = dir.File("loose");
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  // The mode given to mkdir is cut down by the umask; chmod sets the full 0777 that the call must
  // tighten.
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);

  ASSERT_TRUE(EnsurePrivateDirectory(fresh).has_value());
  ASSERT_TRUE(EnsurePrivateDirectory(loose).has_value());

  EXPECT_EQ(Mode(fresh), 0700u);
  EXPECT_EQ(Mode(loose), 0700u);
}

TEST(EnsurePrivateDirectoryTest, RefusesWhatIsNotOwnDirectory) {
  ScopedTempDir dir("private");
  std::ofstream(dir.File("file")) << "x";
  // The two rows added below cover a path that is no directory and one whose parent is a file.
  std::vector<fixtures::ForeignDirectory> rows = fixtures::MakeForeignDirectories(dir.Path());
  rows.push_back({"a file", dir.File("file")});
  rows.push_back({"below a file", dir.File("file/sub")});
  for (const fixtures::ForeignDirectory& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the call, so the last check can show that a refusal left the mode alone.
    const mode_t before = Mode(row.path);

    auto got = EnsurePrivateDirectory(row.path);

    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(Mode(row.path), before);
  }
}

}  // namespace
}  // namespace korvalin::companion::core
