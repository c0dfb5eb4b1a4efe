// The administrator authenticator with real children: the built daemon's
// `admin` subcommand on a fresh data directory, and stand-in programs for
// the answers the daemon gives rarely (usage errors, warnings, silence).

#include "KorvalinCompanion/model/admin_authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Case = core::AdminLoginError::Case;
namespace fx = core::fixtures;
namespace kt = korvalin::fixtures;

// Registered during static initialization, so the Qt environment is in place before the first
// test. GoogleTest owns and deletes it.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

// Runs the Qt event loop until the task ends, which the runner needs in order to be resumed.
template <typename T>
base::Result<T> Wait(QCoro::Task<base::Result<T>> task) {
  return QCoro::waitFor(std::move(task));
}

// The login failure an operation ended with, or nullopt for success and for
// errors that are no login failure.
template <typename T>
std::optional<core::AdminLoginError> LoginError(const base::Result<T>& result) {
  // Keeps success and foreign errors apart from login failures; a test that must tell those two
  // apart checks has_value() itself.
  if (result.has_value()) return std::nullopt;
  return core::AdminLoginErrorOf(result.error());
}

KorvalindAdminAuthenticator Authenticator(const std::string& binary) {
  return KorvalindAdminAuthenticator(binary, std::make_shared<ProcessAdminCommandRunner>());
}

// The steps share one data directory and depend on their order: everything before the successful
// Setup must leave it without an owner, and everything after relies on that account.
TEST(KorvalindAdminAuthenticatorTest, OwnerSetUpAndLoggedInThroughTheRealDaemon) {
  kt::ScopedTempDir root("admin_real");
  const std::string data = root.File("data");
  KorvalindAdminAuthenticator admin = Authenticator(fx::KorvalindBinary());

  // Comparing the result with a plain value also checks for success, since an error never equals
  // it.
  EXPECT_EQ(Wait(admin.Status(data)), true);
  EXPECT_EQ(core::fixtures::Mode(data), 0700u) << "made before the run";
  // Without an owner, the answer is that setup is needed, not that the credentials are wrong.
  EXPECT_EQ(LoginError(Wait(admin.Verify(data, "owner", "correct horse"))),
            core::AdminLoginError{Case::kNeedsSetup});
  // Refused for its password alone: the same username is accepted below with a longer one.
  EXPECT_EQ(LoginError(Wait(admin.Setup(data, "owner", "short"))),
            core::AdminLoginError{Case::kWeakPassword});
  // The line break is inside the username, so it has to survive the encoding of the credentials to
  // reach the daemon's check.
  EXPECT_EQ(LoginError(Wait(admin.Setup(data, "own\ner", "correct horse"))),
            core::AdminLoginError{Case::kBadUsername});

  // 43200 seconds are 12 hours. The refused attempts above have not used up the first setup.
  EXPECT_EQ(Wait(admin.Setup(data, "owner", "correct horse")), 43200);
  EXPECT_EQ(Wait(admin.Status(data)), false);
  // A second setup is refused even with acceptable credentials, and the last login below shows
  // that the first owner is still in place.
  EXPECT_EQ(LoginError(Wait(admin.Setup(data, "other", "another password"))),
            core::AdminLoginError{Case::kAlreadyInitialized});
  EXPECT_EQ(LoginError(Wait(admin.Verify(data, "owner", "wrong horse"))),
            core::AdminLoginError{Case::kBadCredentials});
  // An unknown username gives the same case as a wrong password, so the answer does not tell which
  // of the two was wrong.
  EXPECT_EQ(LoginError(Wait(admin.Verify(data, "someone", "correct horse"))),
            core::AdminLoginError{Case::kBadCredentials});
  EXPECT_EQ(Wait(admin.Verify(data, "owner", "correct horse")), 43200);

  // A damaged account file: the daemon says unavailable.
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    // A lone brace is cut-off JSON. Only a file the daemon itself made is overwritten; were it
    // named otherwise, nothing would be damaged and the expectation below would fail.
    if (entry.path().filename() == "admin.json") fx::WriteText(entry.path(), "{", 0600);
  }
  EXPECT_EQ(LoginError(Wait(admin.Status(data))),
            core::AdminLoginError::Failed("本机数据目录不可用，暂时不能设置或登录"));
}

// A stand-in for korvalind: records its arguments, its environment and its
// standard input, then runs `body`.
std::string FakeDaemon(const kt::ScopedTempDir& dir, const std::string& body) {
  // Each call overwrites the same script in the directory, so only the latest body is in effect
  // there.
  const std::string path = dir.File("korvalind");
  // The arguments are written one per line. cat reads up to end of file, so the body runs only
  // after the runner has closed the child's input.
  fx::WriteText(path,
                "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" > " +
                    dir.File("args") + "\nenv > " + dir.File("env") + "\ncat > " +
                    dir.File("stdin") + "\n" + body + "\n",
                0755);
  return path;
}

TEST(KorvalindAdminAuthenticatorTest, PasswordTravelsOnStandardInputOnly) {
  kt::ScopedTempDir dir("admin_stdin");
  const std::string password = "s3cret-Pa55word";
  KorvalindAdminAuthenticator admin =
      Authenticator(FakeDaemon(dir, "echo '{\"ttlSeconds\":43200}'"));
  // Both words go through the same checks, as they share one path and differ in the argument
  // alone.
  for (const std::string word : {"setup", "verify"}) {
    SCOPED_TRACE(word);
    auto ttl = Wait(word == "setup" ? admin.Setup(dir.File("data"), "owner", password)
                                    : admin.Verify(dir.File("data"), "owner", password));
    EXPECT_EQ(ttl, 43200);
    // The script truncates its records at each run, so they describe this pass only.
    EXPECT_EQ(fx::ReadText(dir.File("args")),
              "admin\n" + word + "\n--out\n" + dir.File("data") + "\n");
    // Compared as exact text, which also pins the field order and the absence of a trailing
    // newline.
    EXPECT_EQ(fx::ReadText(dir.File("stdin")),
              "{\"username\":\"owner\",\"password\":\"" + password + "\"}");
    EXPECT_THAT(fx::ReadText(dir.File("env")), Not(HasSubstr(password)));
    EXPECT_THAT(fx::ReadText(dir.File("args")), Not(HasSubstr(password)));
  }
  // status sends nothing at all.
  KorvalindAdminAuthenticator status =
      Authenticator(FakeDaemon(dir, "echo '{\"needsSetup\":false}'"));
  EXPECT_EQ(Wait(status.Status(dir.File("data"))), false);
  // The file still exists but is empty: this run has replaced the credentials recorded by the last
  // verify.
  EXPECT_EQ(fx::ReadText(dir.File("stdin")), "");
}

// Each row is a child that ends with a non-zero status, and all three operations must report it
// alike.
TEST(KorvalindAdminAuthenticatorTest, EveryWayARunCanFail) {
  kt::ScopedTempDir dir("admin_fail");
  struct Row {
    std::string name;
    std::string body;
    core::AdminLoginError want;
  };
  // Rows without a known code fall back to the general message, with the child's text in brackets
  // if it wrote any. The signal row has none: SIGKILL becomes status 137 with empty standard
  // error, so it reads like the silent exit.
  const std::vector<Row> rows = {
      {"the code on standard error", "echo bad_credentials >&2; exit 1", {Case::kBadCredentials}},
      {"a warning before the code",
       "echo 'warning: clock skew' >&2; echo needs_setup >&2; exit 1",
       {Case::kNeedsSetup}},
      {"exit status 2 with the usage line",
       "echo '用法: korvalind admin status|setup|verify --out <数据目录>' >&2; exit 2",
       core::AdminLoginError::Failed(
           "暂时不能登录（用法: korvalind admin status|setup|verify --out <数据目录>）")},
      {"nothing said", "exit 1", core::AdminLoginError::Failed("暂时不能登录")},
      {"a code this companion does not know", "echo setup_code_required >&2; exit 1",
       core::AdminLoginError::Failed("暂时不能登录（setup_code_required）")},
      {"ended by a signal", "kill -KILL $$", core::AdminLoginError::Failed("暂时不能登录")},
      {"an answer on standard output is not read after a failure",
       "echo '{\"ttlSeconds\":43200}'; echo rate_limited >&2; exit 1",
       {Case::kRateLimited}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KorvalindAdminAuthenticator admin = Authenticator(FakeDaemon(dir, row.body));
    EXPECT_EQ(LoginError(Wait(admin.Status(dir.File("data")))), row.want);
    EXPECT_EQ(LoginError(Wait(admin.Verify(dir.File("data"), "owner", "password"))), row.want);
    EXPECT_EQ(LoginError(Wait(admin.Setup(dir.File("data"), "owner", "password"))), row.want);
  }

  // Exit 0 with an answer that does not decode: the decoder's error.
  for (const std::string& out : {std::string(), std::string("not json"), std::string("{}")}) {
    // The empty string makes printf write nothing, while "{}" is valid JSON that lacks the
    // expected field.
    SCOPED_TRACE(out);
    KorvalindAdminAuthenticator admin = Authenticator(FakeDaemon(dir, "printf '" + out + "'"));
    auto status = Wait(admin.Status(dir.File("data")));
    ASSERT_FALSE(status.has_value());
    // No login failure may be made up here: an undecodable answer keeps the decoder's own error.
    EXPECT_EQ(LoginError(status), std::nullopt) << status.error().Message();
    auto ttl = Wait(admin.Verify(dir.File("data"), "owner", "password"));
    ASSERT_FALSE(ttl.has_value());
    EXPECT_EQ(LoginError(ttl), std::nullopt) << ttl.error().Message();
  }
}

TEST(KorvalindAdminAuthenticatorTest, MissingDaemonAndUnusableDataDirectory) {
  kt::ScopedTempDir dir("admin_missing");
  const core::AdminLoginError missing =
      core::AdminLoginError::Failed("找不到本机的 korvalind，暂时不能登录");
  // The second path exists but is a directory, which cannot be executed; it must give the same
  // message as a missing file.
  for (const std::string& binary : {dir.File("no-korvalind"), dir.Path()}) {
    SCOPED_TRACE(binary);
    KorvalindAdminAuthenticator admin = Authenticator(binary);
    const std::string data = dir.File("data-for-missing");
    EXPECT_EQ(LoginError(Wait(admin.Status(data))), missing);
    EXPECT_EQ(LoginError(Wait(admin.Setup(data, "owner", "password"))), missing);
    EXPECT_EQ(LoginError(Wait(admin.Verify(data, "owner", "password"))), missing);
    // The directory is made even though no program could be started, because that step comes
    // first.
    EXPECT_TRUE(std::filesystem::is_directory(data)) << "made before the run";
  }

  // A data directory that cannot be made: the program is never run.
  fx::WriteText(dir.File("blocker"), "x");
  // The blocker is a regular file, so no directory can be made beneath it. The script itself would
  // exit with 0.
  KorvalindAdminAuthenticator admin = Authenticator(FakeDaemon(dir, "exit 0"));
  EXPECT_EQ(LoginError(Wait(admin.Verify(dir.File("blocker/data"), "owner", "password"))),
            core::AdminLoginError::Failed("本机数据目录不可用，暂时不能设置或登录"));
  // Recording the arguments is the script's first act, so a missing record proves that it never
  // started.
  EXPECT_FALSE(std::filesystem::exists(dir.File("args")));
}

}  // namespace
}  // namespace korvalin::companion::model
