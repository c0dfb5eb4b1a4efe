// Black-box tests of `korvalind admin status|setup|verify` as the companion
// runs it: credentials on standard input, one JSON line or one error code
// back, and what is left in the data directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"
#include "internal/base/process.h"

namespace korvalin::cli {
namespace {

namespace fs = std::filesystem;

using blackbox::Lines;
using blackbox::Outcome;
using ::testing::MatchesRegex;

// The whole standard output of a successful setup or verify, newline included; 43200 seconds are
// 12 hours.
constexpr std::string_view kTTL = "{\"ttlSeconds\":43200}\n";
// Serves both as the owner that setup creates and as the correct login for verify, so the two must
// stay the same text.
constexpr std::string_view kAlice = R"({"username":"alice","password":"correct horse"})";

// Runs `korvalind admin <args>` with `input` on standard input (none: the
// child reads /dev/null).
Outcome Admin(const std::vector<std::string>& args, std::optional<std::string> input = {},
              const std::vector<std::string>& extra_env = {}) {
  base::ProcessOptions options;
  options.argv = {blackbox::KorvalindBinary(), "admin"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = blackbox::MinimalEnv(extra_env);
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::minutes(1);
  auto result = base::RunProcess(options);
  // ASSERT_TRUE would not compile in a function that returns a value, so the failure is recorded
  // here and the next line leaves before `result` is dereferenced. The message is evaluated only
  // on failure, when there is an error to read.
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  if (!result) return {};
  return {result->exit_code, result->out, result->err};
}

// A failure as the companion reads it: status 1, nothing on standard output,
// the code on the last line of standard error.
void ExpectCode(const Outcome& got, std::string_view code) {
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_EQ(got.out, "");
  std::vector<std::string> lines = Lines(got.err);
  // Stops before back() would be called on an empty vector. It leaves only this helper; the
  // calling test goes on.
  ASSERT_FALSE(lines.empty());
  // Only the last line has to be the code, so warnings may come before it.
  EXPECT_EQ(lines.back(), code);
  EXPECT_TRUE(got.err.ends_with("\n"));
}

// Compares both streams exactly: a success that also prints a warning fails here.
void ExpectSuccess(const Outcome& got, std::string_view out) {
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, out);
  EXPECT_EQ(got.err, "");
}

// GoogleTest builds a new fixture for each test, so no account carries over from one test to the
// next.
class AdminBlackboxTest : public ::testing::Test {
 protected:
  // Not created: the subcommand must cope with a directory that is not there.
  std::string Data() const { return tmp_.File("data"); }
  std::string AccountFile() const { return Data() + "/admin.json"; }

  Outcome Run(const std::string& word, std::optional<std::string> input = {}) {
    return Admin({word, "--out", Data()}, std::move(input));
  }

  korvalin::fixtures::ScopedTempDir tmp_{"korvalind_admin"};
};

TEST_F(AdminBlackboxTest, StatusOnAFreshDirectoryCreatesNothing) {
  ExpectSuccess(Run("status"), "{\"needsSetup\":true}\n");

  // `admin status` opens the store to answer, so this also holds the opening to leaving a missing
  // directory missing.
  EXPECT_FALSE(fs::exists(Data()));
}

TEST_F(AdminBlackboxTest, SetupStatusAndVerify) {
  ExpectSuccess(Run("setup", std::string(kAlice)), kTTL);

  // The pattern has to match the whole text, so an extra key would fail. The hash is in bcrypt
  // form: cost 10, then 53 characters, 22 of salt and 31 of digest.
  EXPECT_THAT(
      blackbox::ReadAll(AccountFile()),
      MatchesRegex(R"(\{"username":"alice","passwordHash":"\$2b\$10\$[./A-Za-z0-9]{53}"\})"));
  struct stat st {};
  ASSERT_EQ(::stat(AccountFile().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those fails too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ExpectSuccess(Run("status"), "{\"needsSetup\":false}\n");
  // Spaces around the user name are ignored at login.
  ExpectSuccess(Run("verify", R"({"username":" alice ","password":"correct horse"})"), kTTL);
  ExpectCode(Run("verify", R"({"username":"alice","password":"wrong horse"})"), "bad_credentials");
}

TEST_F(AdminBlackboxTest, Refusals) {
  struct Case {
    std::string name;
    bool with_owner;
    std::string word;
    std::string input;
    std::string code;
  };
  const Case kCases[] = {
      {"verify before setup", false, "verify", std::string(kAlice), "needs_setup"},
      {"setup with empty input", false, "setup", "", "bad_request"},
      {"setup with a third key", false, "setup",
       R"({"username":"alice","password":"correct horse","admin":true})", "bad_request"},
      {"setup with text", false, "setup", "alice correct horse", "bad_request"},
      {"setup with a number as password", false, "setup",
       R"({"username":"alice","password":12345678})", "bad_request"},
      {"setup with a weak password", false, "setup", R"({"username":"alice","password":"1234567"})",
       "weak_password"},
      {"setup with a NUL in the password", false, "setup",
       R"({"username":"alice","password":"correct\u0000horse"})", "weak_password"},
      {"setup with a bad user name", false, "setup",
       R"({"username":"al\nice","password":"correct horse"})", "bad_username"},
      {"second setup", true, "setup", R"({"username":"bob","password":"bobs password"})",
       "already_initialized"},
      {"verify with empty input", true, "verify", "", "bad_request"},
      {"verify with another name", true, "verify",
       R"({"username":"Alice","password":"correct horse"})", "bad_credentials"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an account, whatever the one before it left behind.
    fs::remove_all(Data());
    if (c.with_owner) ExpectSuccess(Run("setup", std::string(kAlice)), kTTL);
    const std::string before = blackbox::ReadAll(AccountFile());

    // An empty `input` is still a value, so the child gets an empty input here, not the /dev/null
    // of a missing one.
    ExpectCode(Run(c.word, c.input), c.code);

    // A refusal leaves the account as it was: the second setup must not replace alice with bob.
    EXPECT_EQ(blackbox::ReadAll(AccountFile()), before);
  }
}

TEST_F(AdminBlackboxTest, DamagedAccountFileIsUnavailable) {
  fs::create_directories(Data());
  // Well-formed JSON with both expected keys; only the hash is unusable.
  std::ofstream(AccountFile()) << R"({"username":"alice","passwordHash":"plain"})";

  ExpectCode(Run("status"), "unavailable");
  ExpectCode(Run("verify", std::string(kAlice)), "unavailable");
  // Setup does not take a damaged file for a missing one and create a new owner over it.
  ExpectCode(Run("setup", std::string(kAlice)), "unavailable");
}

TEST_F(AdminBlackboxTest, EachRunCountsFailuresAfresh) {
  ExpectSuccess(Run("setup", std::string(kAlice)), kTTL);
  // Each verify logs in under the same client key, so it is the new process per run that keeps
  // these failures from adding up.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ExpectCode(Run("verify", R"({"username":"alice","password":"wrong horse"})"),
               "bad_credentials");
  }

  ExpectSuccess(Run("verify", std::string(kAlice)), kTTL);
}

TEST_F(AdminBlackboxTest, DataDirectory) {
  // --out is trimmed.
  ExpectSuccess(Admin({"setup", "--out", "  " + Data() + "\t"}, std::string(kAlice)), kTTL);
  // Untrimmed, the leading spaces would make the path relative, and the file would land under the
  // child's working directory.
  EXPECT_TRUE(fs::exists(AccountFile()));

  // Without --out: KORVALIN_DATA_DIR.
  ExpectSuccess(Admin({"status"}, std::nullopt, {"KORVALIN_DATA_DIR=" + Data()}),
                "{\"needsSetup\":false}\n");
  // Another directory gives the other answer, which shows that the variable decides.
  ExpectSuccess(Admin({"status"}, std::nullopt, {"KORVALIN_DATA_DIR=" + tmp_.File("other")}),
                "{\"needsSetup\":true}\n");
}

TEST_F(AdminBlackboxTest, UsageErrors) {
  Outcome none = Admin({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "用法: korvalind admin status|setup|verify --out <数据目录>\n");

  Outcome unknown = Admin({"reset", "--out", Data()});
  EXPECT_EQ(unknown.status, 2);
  // The flags are valid here, so parsing succeeds and the word itself is what gets refused.
  EXPECT_EQ(unknown.err, "未知子命令: \"reset\"\n");

  Outcome bad_flag = Admin({"status", "--bogus", "--out", Data()});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.out, "");
  // The flag is reported with one dash though it was given with two, and the heading carries the
  // subcommand's word.
  EXPECT_THAT(bad_flag.err, ::testing::StartsWith("flag provided but not defined: -bogus\n"
                                                  "Usage of admin status:\n"));
  EXPECT_THAT(bad_flag.err, ::testing::HasSubstr("数据目录（默认与 serve 相同）"));

  Outcome help = Admin({"verify", "-h"});
  // Help ends like any other failed parse, with 2 and not 0.
  EXPECT_EQ(help.status, 2);
  EXPECT_THAT(help.err, ::testing::HasSubstr("Usage of admin verify:\n"));

  // A flag error wins over an unknown word.
  Outcome both = Admin({"reset", "--bogus"});
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, ::testing::StartsWith("flag provided but not defined: -bogus\n"));
  EXPECT_THAT(both.err, ::testing::Not(::testing::HasSubstr("未知子命令")));
  // None of the runs above got as far as opening the store.
  EXPECT_FALSE(fs::exists(Data()));
}

}  // namespace
}  // namespace korvalin::cli
