/*
 * Checks the command line's resolvers against a fake environment held in one map, which the
 * fixture empties before each test. The precedence tests are tables: a case loads its own
 * environment, calls the resolver and compares the result. Token files are real files in a
 * temporary directory, because the resolver reads them from disk.
 */
#include "cmd/korvalind/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/temp_dir.h"

namespace korvalin::cli {
namespace {

// A fake environment for the resolution rules; Getenv is a plain function.
std::map<std::string, std::string>& FakeEnv() {
  // One map for the whole process: FakeGetenv has to be a plain function and cannot capture a map
  // of its own.
  static std::map<std::string, std::string> env;
  return env;
}

// Uses find, not operator[], so that looking up an unset name does not add it to the map.
std::string FakeGetenv(const char* name) {
  auto it = FakeEnv().find(name);
  return it == FakeEnv().end() ? std::string() : it->second;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeEnv().clear(); }
};

TEST_F(CliTest, DataDirRules) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
    bool warns;
  };
  // The blank case sets HOME as well, which shows that whitespace counts as unset and the search
  // goes on. The relative case builds its expected value from the real working directory, as the
  // resolver does.
  const Case kCases[] = {
      {"absolute env", {{"KORVALIN_DATA_DIR", " /data/k "}}, "/data/k", false},
      {"relative env", {{"KORVALIN_DATA_DIR", "rel/dir"}}, std::string(cwd) + "/rel/dir", false},
      {"blank env falls through",
       {{"KORVALIN_DATA_DIR", "  "}, {"HOME", "/home/u"}},
       "/home/u/.config/korvalin",
       false},
      {"xdg absolute", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/korvalin", false},
      {"xdg relative is ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
       "/home/u/.config/korvalin",
       false},
      {"nothing known", {}, "korvalind-out", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole map, so no variable from the case before can leak into this one.
    FakeEnv() = c.env;
    std::string warnings;

    EXPECT_EQ(DefaultDataDir(FakeGetenv, &warnings), c.want);

    EXPECT_EQ(!warnings.empty(), c.warns);
  }
}

// Compares the exact text, so a change to the warning's wording or line breaks has to be made here
// too.
TEST_F(CliTest, WarningTextWhenNoDataDirIsKnown) {
  std::string warnings;

  DefaultDataDir(FakeGetenv, &warnings);

  EXPECT_EQ(warnings,
            "警告: 无法确定用户数据目录，产物将落在当前工作目录下的 korvalind-out\n"
            "      守护进程（launchd/systemd）的 cwd 可能是 / —— 建议显式指定 --out 或 "
            "KORVALIN_DATA_DIR\n");
}

TEST_F(CliTest, AllowedRootsKeepFlagOrderThenEnvironment) {
  // Covers padding, a blank entry in the middle and a trailing comma in one value; only /a and /b
  // survive.
  FakeEnv()["KORVALIN_ALLOWED_ROOTS"] = " /a , ,/b ,";

  auto roots = ResolveAllowedRoots({"/x", "/y"}, FakeGetenv);

  EXPECT_EQ(roots, (std::vector<std::string>{"/x", "/y", "/a", "/b"}));
  FakeEnv().clear();
  EXPECT_TRUE(ResolveAllowedRoots({}, FakeGetenv).empty());
}

TEST_F(CliTest, TokenSourcesInOrder) {
  const korvalin::fixtures::ScopedTempDir dir("cli_token");
  const std::string file = dir.File("token");
  const std::string blank = dir.File("blank");
  // The padding and the newline must be gone from the token that comes back.
  std::ofstream(file) << "  from-file\n";
  std::ofstream(blank) << " \n\t";

  struct Case {
    std::string name;
    std::string flag, flag_file;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Cases run from the strongest source to the weakest, and most also set a weaker source that
  // must lose. "env token" has a blank flag, which is skipped, and a token file variable that must
  // not be reached.
  const Case kCases[] = {
      {"flag wins", " tok ", file, {{"KORVALIN_TOKEN", "env"}}, "tok"},
      {"flag file next", "", file, {{"KORVALIN_TOKEN", "env"}}, "from-file"},
      {"env token", "  ", "", {{"KORVALIN_TOKEN", " env "}, {"KORVALIN_TOKEN_FILE", file}}, "env"},
      {"env file", "", "", {{"KORVALIN_TOKEN_FILE", file}}, "from-file"},
      // A blank file decides: later sources are not consulted.
      {"blank file is empty", "", blank, {{"KORVALIN_TOKEN", "env"}}, ""},
      {"nothing", "", "", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeEnv() = c.env;

    auto token = ResolveToken(c.flag, c.flag_file, FakeGetenv);

    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, c.want);
  }
}

// The message must carry both the outer prefix and the underlying cause with its path.
TEST_F(CliTest, UnreadableTokenFile) {
  auto token = ResolveToken("", "/nonexistent/token", FakeGetenv);

  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(),
            "读取令牌文件失败: open /nonexistent/token: no such file or directory");
}

}  // namespace
}  // namespace korvalin::cli
