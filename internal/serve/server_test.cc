/*
 * Checks how a server is built from options, how it closes and how its list of allowed roots
 * grows. Tests take the fixtures' options for a temporary directory and change the fields they are
 * about. The refusal table calls Server::New directly to read the error; the other tests use a
 * helper that hands back the implementation, which is checked for null before use. The tests on
 * growing the list share a server prepared with allow_managed on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/error.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"

namespace korvalin::serve {
namespace {

using fixtures::MakeTempDir;
using fixtures::TestOptions;

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
// gives false.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The stream is a temporary, so the file is closed, with its byte written out, before the caller
// goes on.
void WriteFile(const std::string& path) { std::ofstream(path) << "x"; }

TEST(NewTest, RefusesBadOptionsWithTheirMessages) {
  const std::string dir = MakeTempDir();
  // One plain file serves three cases: as the thumbnail path itself, as the parent of the
  // thumbnail directory and as the parent of the catalog.
  WriteFile(dir + "/file");
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;  // whole message, or its start when ending in "…"
  };
  const Case kCases[] = {
      {"blank token comes first",
       [](Options& o) {
         // Two options are bad at once and the token's message is wanted, which pins the order of
         // the checks and that blanks are no token.
         o.token = " \t ";
         o.device_id = "";
       },
       "serve: 必须提供访问令牌（拒绝无认证启动）"},
      {"empty device id", [](Options& o) { o.device_id = ""; }, "serve: DeviceID 不能为空"},
      {"no allowed roots", [](Options& o) { o.allowed_roots.clear(); },
       "serve: 必须配置授权目录（AllowedRoots）——否则原图出口没有边界"},
      {"thumbnail path is a file", [&](Options& o) { o.thumbnail_dir = dir + "/./file"; },
       "serve: 缩略图路径不是目录: \"" + dir + "/./file\""},
      {"thumbnail parent is a file", [&](Options& o) { o.thumbnail_dir = dir + "/file/thumbs"; },
       "serve: 缩略图目录不可用且无法创建: mkdir " + dir + "/file: not a directory"},
      {"catalog cannot open", [&](Options& o) { o.store_path = dir + "/file/state.db"; },
       "serve: 打开目录库失败: …"},
      {"inbox user missing", [&](Options& o) { o.inbox_root = dir + "/photos/inbox"; },
       "serve: 启用上传时必须配置用户隔离段（InboxUser）：仅允许字母数字、. _ -（1–64），得到 "
       "\"\""},
      {"inbox user dot-dot",
       [&](Options& o) {
         // Made of allowed characters only, yet refused; the message quotes it with its blanks, as
         // it was given.
         o.inbox_root = dir + "/photos/inbox";
         o.inbox_user = " .. ";
       },
       "serve: 启用上传时必须配置用户隔离段（InboxUser）：仅允许字母数字、. _ -（1–64），得到 \" "
       ".. \""},
      {"inbox user of 65 characters",
       [&](Options& o) {
         o.inbox_root = dir + "/photos/inbox";
         // One more than the 64 characters the message allows.
         o.inbox_user = std::string(65, 'u');
       },
       "serve: 启用上传时必须配置用户隔离段（InboxUser）：仅允许字母数字、. _ -（1–64），得到 \"" +
           std::string(65, 'u') + "\""},
      {"inbox outside the allowed roots",
       [&](Options& o) {
         o.inbox_root = dir + "/elsewhere";
         // A valid user, so that the place of the inbox root is what gets refused.
         o.inbox_user = "alice";
       },
       "serve: 收件根必须在授权目录内: …"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot reach the next.
    Options options = TestOptions(dir);
    c.change(options);

    auto got = Server::New(std::move(options));

    ASSERT_FALSE(got.has_value());
    // The ellipsis is three bytes in UTF-8, so its own size is cut off rather than one character.
    if (c.want.ends_with("…")) {
      EXPECT_THAT(got.error().Message(),
                  ::testing::StartsWith(c.want.substr(0, c.want.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(NewTest, PreparesDirectoriesAndOpensTheCatalog) {
  const std::string dir = MakeTempDir();
  Options options = TestOptions(dir);
  // Both a and b are missing above the last directory, so parents have to be created too.
  options.thumbnail_dir = dir + "/a/b/thumbnails";
  options.inbox_root = dir + "/photos/inbox/deep";
  options.inbox_user = " alice ";
  options.store_path = dir + "/state.db";

  auto server = fixtures::NewTestServer(std::move(options));

  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(IsDir(dir + "/a/b/thumbnails"));
  EXPECT_TRUE(IsDir(dir + "/photos/inbox/deep"));
  struct stat st;
  EXPECT_EQ(::stat((dir + "/state.db").c_str(), &st), 0);
  EXPECT_EQ(server->AccessToken(), fixtures::kServiceToken);
}

TEST(NewTest, ManagedRootsMayStartEmptyAndBlankInboxIsOff) {
  const std::string dir = MakeTempDir();
  Options options = TestOptions(dir);
  // The table above wants an empty list refused; with allow_managed on it is a valid start.
  options.allowed_roots.clear();
  options.allow_managed = true;
  options.inbox_root = "   ";
  options.inbox_user = "..";  // not looked at while the inbox is off

  auto server = fixtures::NewTestServer(std::move(options));

  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->AllowedRoots().empty());
}

TEST(CloseTest, SecondCallReturnsTheFirstResult) {
  auto server = fixtures::NewTestServer(TestOptions(MakeTempDir()));
  ASSERT_NE(server, nullptr);

  // Both calls are made before either result is checked, so the second runs even if the first
  // fails.
  auto first = server->Close();
  auto second = server->Close();

  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
}

class AllowedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ::mkdir((dir_ + "/a").c_str(), 0755);
    ::mkdir((dir_ + "/b").c_str(), 0755);
    WriteFile(dir_ + "/file");
    Options options = TestOptions(dir_);
    // The trailing slash is deliberate: the expected lists keep this spelling, while added
    // directories appear in cleaned form.
    options.allowed_roots = {dir_ + "/photos/"};
    options.allow_managed = true;
    server_ = fixtures::NewTestServer(std::move(options));
    // A fatal failure here makes GoogleTest skip the test body, so the bodies use server_ without
    // checking it.
    ASSERT_NE(server_, nullptr);
  }

  std::string dir_;
  std::unique_ptr<ServerImpl> server_;
};

TEST_F(AllowedRootsTest, FixedRootsNeverGrow) {
  Options options = TestOptions(MakeTempDir());
  // Passed as a copy, because the options are compared with the server's list at the end.
  auto fixed = fixtures::NewTestServer(options);
  ASSERT_NE(fixed, nullptr);

  // The directory exists, so the refusal comes from the fixed list and not from the path.
  auto got = fixed->ExtendAllowedRoots({dir_ + "/a"});

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrAllowRootsFixed));
  EXPECT_EQ(got.error().Message(), "serve: allow roots are fixed at startup");
  EXPECT_EQ(fixed->AllowedRoots(), options.allowed_roots);
}

TEST_F(AllowedRootsTest, AnyBadPathChangesNothing) {
  // Two lists put a good directory before the bad entry, so adding entries one by one before
  // checking them all would show up in AllowedRoots.
  const std::vector<std::string> kBad[] = {
      {dir_ + "/a", dir_ + "/missing"},
      {dir_ + "/file"},
      {dir_ + "/a", "  "},
  };
  for (const auto& dirs : kBad) {
    SCOPED_TRACE(dirs.back());

    auto got = server_->ExtendAllowedRoots(dirs);

    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrAllowPathNotDirectory));
    EXPECT_EQ(got.error().Message(), "serve: allow path is not a directory");
    EXPECT_EQ(server_->AllowedRoots(), std::vector<std::string>{dir_ + "/photos/"});
  }
}

TEST_F(AllowedRootsTest, AddsNewDirectoriesInOrderOnce) {
  // The first entry is trimmed and cleaned to /b, /photos/. equals the configured root, /a is new,
  // and /b/../b is /b again. The result follows the order of the request, not the alphabet.
  auto got = server_->ExtendAllowedRoots(
      {" " + dir_ + "/b/ ", dir_ + "/photos/.", dir_ + "/a", dir_ + "/b/../b"});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(server_->AllowedRoots(),
            (std::vector<std::string>{dir_ + "/photos/", dir_ + "/b", dir_ + "/a"}));

  // A copy: changing it leaves the server's list alone.
  std::vector<std::string> copy = server_->AllowedRoots();
  copy.clear();
  EXPECT_EQ(server_->AllowedRoots().size(), 3u);
}

TEST_F(AllowedRootsTest, RelativeToAllowed) {
  ASSERT_TRUE(server_->ExtendAllowedRoots({dir_ + "/a"}).has_value());
  // Below a root the answer is the rest of the path, and the root itself gives a dot. Outside the
  // roots, or for a relative path, just the last element is left.
  const std::pair<std::string, std::string> kCases[] = {
      {dir_ + "/photos/2024/x.jpg", "2024/x.jpg"},
      {dir_ + "/photos", "."},
      {dir_ + "/a/y.jpg", "y.jpg"},
      {dir_ + "/elsewhere/z.jpg", "z.jpg"},
      {"relative/w.jpg", "w.jpg"},
  };
  for (const auto& [path, want] : kCases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server_->RelativeToAllowed(path), want);
  }
}

}  // namespace
}  // namespace korvalin::serve
