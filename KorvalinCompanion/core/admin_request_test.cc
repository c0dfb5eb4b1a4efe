/*
 * Checks the request-building half of the administrator client without a daemon or a socket. Token
 * tests write real files into a temporary directory and pass in an environment that points there,
 * while the other tests hand values straight to the functions and compare what comes back.
 * Requests are checked field by field, refusals through a table of statuses and bodies, and
 * library bodies as whole JSON values, so an extra key fails as surely as a missing one.
 */
#include "KorvalinCompanion/core/admin_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using nlohmann::json;

std::string Header(const AdminRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// The steps build on each other: the default file, once written, stays in place while the override
// file is rewritten, so each nullopt from the override directory also shows that the default token
// is not used as a fallback.
TEST(ReadAdminShellSecretTest, TrimmedContentOfTheDataDirectorysFile) {
  korvalin::fixtures::ScopedTempDir dir("shell");
  const auto env = fixtures::EnvOf({{"XDG_CONFIG_HOME", dir.File("config")}});
  const std::string default_file = dir.File("config/korvalin/admin-shell");
  const std::string override_file = dir.File("data/admin-shell");
  // An ofstream does not create parent directories, so both must exist before the first write.
  std::filesystem::create_directories(dir.File("config/korvalin"));
  std::filesystem::create_directories(dir.File("data"));
  // Binary mode keeps "\r\n" and the invalid bytes exactly as given. The temporary stream closes
  // at the end of the statement, so the text is on disk before the next read.
  auto write = [](const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  };

  EXPECT_EQ(ReadAdminShellSecret("", env), std::nullopt) << "no file";
  write(default_file, "abc123\n");
  EXPECT_EQ(ReadAdminShellSecret("", env), "abc123");
  EXPECT_EQ(ReadAdminShellSecret("  \n", env), "abc123") << "a blank override is the default";
  EXPECT_EQ(ReadAdminShellSecret(dir.File("data"), env), std::nullopt) << "another directory";
  write(override_file, " \r\n\t ");
  EXPECT_EQ(ReadAdminShellSecret(dir.File("data"), env), std::nullopt) << "only white space";
  // 0xff can never occur in valid UTF-8, so the content is refused before any trimming.
  write(override_file, "\xff\xfe");
  EXPECT_EQ(ReadAdminShellSecret(dir.File("data"), env), std::nullopt) << "not UTF-8";
  write(override_file, "\n tok en \n");
  // Blanks around the override path are dropped, and so is the white space around the token, but
  // the blank inside the token stays.
  EXPECT_EQ(ReadAdminShellSecret(" " + dir.File("data") + " ", env), "tok en");
}

TEST(BuildAdminRequestTest, SchemeHostHeadersAndBody) {
  auto https = BuildAdminRequest(true, 8765, "GET", "/admin/api/libraries", std::nullopt, "tok");
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(https->method, "GET");
  EXPECT_EQ(https->url, "https://127.0.0.1:8765/admin/api/libraries");
  // Comparing the whole vector fixes the order and the number of headers too, so a Content-Type on
  // a request without a body would fail here.
  EXPECT_EQ(https->headers, (std::vector<std::pair<std::string, std::string>>{
                                {"X-Korvalin-Admin", "1"}, {"X-Korvalin-Shell", "tok"}}));
  EXPECT_FALSE(https->body.has_value());

  // Port 1 is the lowest accepted value; 65535, the highest, is tried in the next test.
  auto http = BuildAdminRequest(false, 1, "POST", "/admin/api/libraries",
                                json{{"name", "家庭 <1>"}}, "tok");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->url, "http://127.0.0.1:1/admin/api/libraries");
  EXPECT_EQ(Header(*http, "Content-Type"), "application/json");
  EXPECT_EQ(Header(*http, "X-Korvalin-Admin"), "1");
  // Parsing the text back compares content, so the check does not depend on how the encoder
  // escapes characters.
  EXPECT_EQ(json::parse(*http->body), (json{{"name", "家庭 <1>"}}));
  EXPECT_EQ(http->body->find('\n'), std::string::npos) << "compact";
}

TEST(BuildAdminRequestTest, NothingIsBuiltWithoutAUsableUrlOrBody) {
  struct Case {
    const char* name;
    int64_t port;
    const char* path;
  };
  const Case cases[] = {
      {"port 0", 0, "/admin/api/libraries"},
      {"port 70000", 70000, "/admin/api/libraries"},
      {"port -1", -1, "/admin/api/libraries"},
      {"a path without its slash", 8765, "admin/api/libraries"},
      {"a blank in the path", 8765, "/admin/api/lib raries"},
      {"a query in the path", 8765, "/admin/api/libraries?x=1"},
  };
  for (const Case& c : cases) {
    auto got = BuildAdminRequest(true, c.port, "GET", c.path, std::nullopt, "tok");
    // Must be an ASSERT: calling error() on a result that holds a value is undefined behaviour.
    ASSERT_FALSE(got.has_value()) << c.name;
    ASSERT_NE(AsLibraryAdminError(got.error()), nullptr) << c.name;
    EXPECT_EQ(*AsLibraryAdminError(got.error()), LibraryAdminError::Unavailable()) << c.name;
  }
  EXPECT_TRUE(BuildAdminRequest(true, 65535, "GET", "/x", std::nullopt, "tok").has_value());

  // Text that is not UTF-8 cannot be written as JSON: the encoder's error,
  // not one of the client's own.
  auto bad = BuildAdminRequest(true, 8765, "POST", "/admin/api/libraries",
                               json{{"name", std::string("\xff")}}, "tok");
  ASSERT_FALSE(bad.has_value());
  // Null means that the variant holds the base::Error alternative, whose message Describe then
  // returns with the prefix added in BuildAdminRequest.
  EXPECT_EQ(AsLibraryAdminError(bad.error()), nullptr);
  EXPECT_NE(Describe(bad.error()).find("encode request body"), std::string::npos);
}

TEST(RefusalOfTest, StatusAndErrorBody) {
  struct Case {
    int status;
    const char* body;
    std::optional<LibraryAdminError> want;
  };
  // 199 and 300 sit just outside the success range and still yield their codes, while 202 succeeds
  // despite naming an error. Unknown keys such as "extra" do not hide the code.
  const Case cases[] = {
      {200, "", std::nullopt},
      {202, R"({"error":"busy"})", std::nullopt},  // success whatever the body
      {299, "not json", std::nullopt},
      {409, R"({"error":"no_lan"})", LibraryAdminError::NoLan()},
      {404, "404 page not found\n", LibraryAdminError::Rejected("unavailable")},
      {400, R"({"error":""})", LibraryAdminError::Rejected("unavailable")},
      {400, R"({"error":"bad_name"})", LibraryAdminError::Rejected("bad_name")},
      {400, R"({"error":7})", LibraryAdminError::Rejected("unavailable")},
      {401, R"({"error":"unauthorized","extra":1})", LibraryAdminError::Rejected("unauthorized")},
      {500, R"(["error"])", LibraryAdminError::Rejected("unavailable")},
      {0, "", LibraryAdminError::Rejected("unavailable")},
      {300, R"({"error":"too_many"})", LibraryAdminError::Rejected("too_many")},
      {199, R"({"error":"x"})", LibraryAdminError::Rejected("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(c.status, c.body), c.want) << c.status << " " << c.body;
  }
}

TEST(LibraryAdminErrorTest, DescriptionsAndEquality) {
  EXPECT_EQ(LibraryAdminError::Rejected("dir_outside").Description(),
            "这个目录不在服务允许访问的范围内");
  EXPECT_EQ(LibraryAdminError::Unavailable().Description(),
            "没有保存成功：请先点左下角「启动服务」，再保存");
  EXPECT_EQ(LibraryAdminError::NoLan().Description(), "这台电脑没有可用的局域网地址");
  EXPECT_NE(LibraryAdminError::Rejected("a"), LibraryAdminError::Rejected("b"));
  // Both show the same text to the owner, yet they differ in kind, so code that compares errors
  // can tell a refusal from a call that was never built.
  EXPECT_NE(LibraryAdminError::Rejected("unavailable"), LibraryAdminError::Unavailable());
}

TEST(SaveLibraryBodyTest, WhatIsSentAndWhatIsNot) {
  AdminLibrary bare;
  bare.id = "lib_1";
  bare.name = "家庭";
  // Set but empty, unlike backup_inbox, which is left unset: the first must appear in the JSON as
  // "" and the second must not appear.
  bare.backup_user = "";
  bare.bound_account_id = "acct";
  bare.bound_account_name = "妈妈";
  bare.organize = std::vector<AdminDirOrganize>{{.path = "/p", .state = "done"}};
  EXPECT_EQ(SaveLibraryBody(bare), json::parse(R"({"id":"lib_1","name":"家庭","directories":[],
      "backupEnabled":false,"systemPhotosEnabled":false,"backupUser":""})"));

  // The copy keeps the bound account and organise values of bare, so their absence is checked for
  // a fully filled library as well.
  AdminLibrary full = bare;
  full.directories = std::vector<AdminLibraryDir>{{"旅行", "/p/a"}, {std::nullopt, "/p/b"}};
  full.backup_enabled = true;
  full.backup_inbox = "/p/a/in";
  full.backup_user = "mom";
  full.system_photos_enabled = true;
  EXPECT_EQ(SaveLibraryBody(full), json::parse(R"({"id":"lib_1","name":"家庭",
      "directories":[{"path":"/p/a"},{"path":"/p/b"}],"backupEnabled":true,
      "systemPhotosEnabled":true,"backupInbox":"/p/a/in","backupUser":"mom"})"));
}

}  // namespace
}  // namespace korvalin::companion::core
