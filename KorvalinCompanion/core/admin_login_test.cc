// The rules of the owner's login through `korvalind admin` that need no
// child: every error code and its text, the answers' decoding, the
// credentials' form and the data directory's creation.

#include "KorvalinCompanion/core/admin_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "internal/base/json_read.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using Case = AdminLoginError::Case;

// Takes every row through AdminFailureFromStderr, ToError and AdminLoginErrorOf, so one row checks
// the lookup, the text shown and the way back from an Error.
TEST(AdminLoginErrorTest, EveryCodeOfAFailedRunMapsToItsText) {
  struct Row {
    std::string stderr_text;
    AdminLoginError want;
    // Checked apart from `want`, because equality ignores the message for every case but kFailed
    // and so says nothing about the text of a fixed one.
    std::string description;
  };
  // Every expected error is written out whole: at -O3 GCC 12 reports a
  // false -Wmaybe-uninitialized on the temporaries of `{Case::kX}`.
  const std::vector<Row> rows = {
      {"bad_credentials\n", AdminLoginError{Case::kBadCredentials, ""}, "用户名或密码不对"},
      {"weak_password\n", AdminLoginError{Case::kWeakPassword, ""}, "密码至少 8 位"},
      {"bad_username\n", AdminLoginError{Case::kBadUsername, ""},
       "用户名不能为空，也不能有控制字符"},
      {"already_initialized\n", AdminLoginError{Case::kAlreadyInitialized, ""}, "管理员已经设置过"},
      {"needs_setup\n", AdminLoginError{Case::kNeedsSetup, ""}, "还没有管理员，请先设置"},
      {"rate_limited\n", AdminLoginError{Case::kRateLimited, ""}, "试错太多，请五分钟后再试"},
      {"bad_request\n", AdminLoginError::Failed("登录请求无效，请重试"), "登录请求无效，请重试"},
      {"unavailable\n", AdminLoginError::Failed("本机数据目录不可用，暂时不能设置或登录"),
       "本机数据目录不可用，暂时不能设置或登录"},
      {"setup_code_required\n", AdminLoginError::Failed("暂时不能登录（setup_code_required）"),
       "暂时不能登录（setup_code_required）"},
      {"", AdminLoginError::Failed("暂时不能登录"), "暂时不能登录"},
      {" \n\t\n", AdminLoginError::Failed("暂时不能登录"), "暂时不能登录"},
      // The last line decides, whatever came before it.
      {"2026/12/17 10:00:00 warning: slow disk\nneeds_setup\n",
       AdminLoginError{Case::kNeedsSetup, ""}, "还没有管理员，请先设置"},
      {"needs_setup\r\nbad_credentials", AdminLoginError{Case::kBadCredentials, ""},
       "用户名或密码不对"},
      {"x\u2028rate_limited\u2029", AdminLoginError{Case::kRateLimited, ""},
       "试错太多，请五分钟后再试"},
      // Exact, whole-line comparison.
      {"Bad_Credentials\n", AdminLoginError::Failed("暂时不能登录（Bad_Credentials）"),
       "暂时不能登录（Bad_Credentials）"},
      {"error: bad_credentials\n",
       AdminLoginError::Failed("暂时不能登录（error: bad_credentials）"),
       "暂时不能登录（error: bad_credentials）"},
      // The daemon's usage line, as a usage error prints it.
      {"用法: korvalind admin status|setup|verify --out <数据目录>\n",
       AdminLoginError::Failed(
           "暂时不能登录（用法: korvalind admin status|setup|verify --out <数据目录>）"),
       "暂时不能登录（用法: korvalind admin status|setup|verify --out <数据目录>）"},
      // Not UTF-8: no code at all.
      {"bad_credentials\n\xff\n", AdminLoginError::Failed("暂时不能登录"), "暂时不能登录"},
  };
  for (const Row& row : rows) {
    // Names the row's input in a failure, since all rows share the same expectations.
    SCOPED_TRACE(row.stderr_text);
    const AdminLoginError got = AdminFailureFromStderr(row.stderr_text);
    EXPECT_EQ(got, row.want) << got.Description();
    EXPECT_EQ(got.Description(), row.description);
    // As an Error it keeps its text and its case.
    const base::Error err = got.ToError();
    EXPECT_EQ(err.Message(), row.description);
    EXPECT_EQ(AdminLoginErrorOf(err), got);
    // One more link on top must not hide the case, nor may "login" replace the message of a
    // kFailed error.
    EXPECT_EQ(AdminLoginErrorOf(base::Error::Wrap(err, "login")), got);
  }
  // No standard error text maps to kLocked, so it has no row above and is built directly.
  EXPECT_EQ(AdminLoginError{Case::kLocked}.Description(), "需要先登录");
  EXPECT_EQ(AdminLoginErrorOf(AdminLoginError{Case::kLocked}.ToError()),
            AdminLoginError{Case::kLocked});
  // A decoder's error carries none of the login identities and must not be taken for a login
  // failure.
  EXPECT_FALSE(AdminLoginErrorOf(base::Error::New("json: cannot unmarshal")).has_value());
  // Two kFailed errors with different messages are different failures, unlike two errors of the
  // same fixed case.
  EXPECT_NE(AdminLoginError::Failed("a"), AdminLoginError::Failed("b"));
}

// Uses a data directory with a space in it: the path has to stay one argument, without quoting or
// splitting.
TEST(AdminLoginTest, ArgumentsAndCredentials) {
  EXPECT_EQ(AdminArguments("verify", "/data dir"),
            (std::vector<std::string>{"admin", "verify", "--out", "/data dir"}));
  // The password travels only in this text, on the child's standard input.
  const std::string json = EncodeAdminCredentials("o\"wner", "pa<ss>\\wörd\n");
  auto parsed = base::ParseJSON(json);
  ASSERT_TRUE(parsed.has_value()) << json;
  // Exactly the two members, so nothing else goes to the child with them.
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)["username"], "o\"wner");
  EXPECT_EQ((*parsed)["password"], "pa<ss>\\wörd\n");
  // The password's line feed has to appear as an escape, not as a raw byte.
  EXPECT_EQ(json.find('\n'), std::string::npos) << "one line";
}

TEST(AdminLoginTest, AnswersDecodeOrFailWithTheDecodersError) {
  // Comparing the Result with a plain value also fails when it holds an error, so no separate
  // has_value check is needed.
  EXPECT_EQ(DecodeAdminStatusBody("{\"needsSetup\":true}\n"), true);
  EXPECT_EQ(DecodeAdminStatusBody("{\"needsSetup\":false}"), false);
  EXPECT_EQ(DecodeAdminTTLBody("{\"ttlSeconds\":43200}\n"), 43200);
  // Other members are ignored, and blanks on both sides of the object are accepted.
  EXPECT_EQ(DecodeAdminTTLBody(" {\"other\":1,\"ttlSeconds\":60} "), 60);
  // Covers an empty answer, a missing key, a null, a number in place of a Boolean, an array, text
  // after the object and an object cut short.
  for (const char* bad : {"", "\n", "{}", "{\"needsSetup\":null}", "{\"needsSetup\":1}", "[true]",
                          "{\"needsSetup\":true} x", "{\"needsSetup\":true"}) {
    SCOPED_TRACE(bad);
    auto got = DecodeAdminStatusBody(bad);
    ASSERT_FALSE(got.has_value());
    // The error must stay the decoder's own; a login identity in it would show the owner a
    // misleading text.
    EXPECT_FALSE(AdminLoginErrorOf(got.error()).has_value()) << got.error().Message();
  }
  // Neither a fraction nor a number written as a string is converted to an integer.
  for (const char* bad : {"", "{\"ttlSeconds\":1.5}", "{\"ttlSeconds\":\"60\"}", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeAdminTTLBody(bad).has_value());
  }
}

// Checks both sides of the mode rule and then the paths that cannot become a directory.
TEST(AdminLoginTest, DataDirectoryIsMadePrivateAndAnExistingOneKeepsItsMode) {
  korvalin::fixtures::ScopedTempDir root("admin_dirs");
  const std::string made = root.File("a/b/data");
  ASSERT_TRUE(EnsureAdminDataDirectory(made).has_value());
  // The parents are checked as well as the last folder, since each is created by the same call.
  for (const std::string& dir : {root.File("a"), root.File("a/b"), made}) {
    EXPECT_EQ(fixtures::Mode(dir), 0700u) << dir;
  }

  const std::string existing = root.File("existing");
  // The mode is set explicitly afterwards, because create_directories depends on the umask and
  // 0755 must differ from the 0700 of a created folder.
  std::filesystem::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(EnsureAdminDataDirectory(existing).has_value());
  EXPECT_EQ(fixtures::Mode(existing), 0755u);

  std::ofstream(root.File("file")) << "x";
  // Each path fails at another step: the file passes mkdir's EEXIST and fails the directory check,
  // the path below it fails in mkdir, and the empty one is refused before either.
  for (const std::string& bad : {root.File("file"), root.File("file/below"), std::string()}) {
    SCOPED_TRACE(bad);
    auto got = EnsureAdminDataDirectory(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(AdminLoginErrorOf(got.error()),
              AdminLoginError::Failed("本机数据目录不可用，暂时不能设置或登录"));
  }
}

}  // namespace
}  // namespace korvalin::companion::core
