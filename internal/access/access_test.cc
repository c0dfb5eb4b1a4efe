/*
 * Runs the path checks of access.h against a real tree of directories and links, rebuilt for each
 * fixture test, and the `--root` rules against plain strings. Most tests are tables: a row holds
 * the input and the wanted path or error, and for paths Check compares the error's identity as
 * well as its text, so rewording a message in the component breaks rows here. Two of the
 * FileValidator tests go further than tables can: one changes a file between calls, the other
 * visits many directories with one validator.
 */
#include "internal/access/access.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/base/format.h"
#include "testing/temp_dir.h"

namespace korvalin::access {
namespace {

namespace fs = std::filesystem;
using base::Quote;

// A small tree under a fresh temporary directory:
//   data/photos/sub/            allowed root and a folder inside it
//   data/photos/in -> sub       link that stays inside
//   data/photos/out -> outside  link that leads outside
//   data/photos/pic.jpg, outside/secret.jpg, data/photos/secret.jpg -> outside/secret.jpg
//   data/photos2/               shares a byte prefix with photos
//   data/plain                  a regular file
//   alias -> data/photos        an allowed root reached through a link
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical from the start: the checks answer with links resolved, so wanted paths built on an
    // unresolved temporary directory would differ wherever that directory is itself reached
    // through a link.
    dir_ = fs::canonical(temp_.Path()).string();
    fs::create_directories(P("data/photos/sub"));
    fs::create_directories(P("data/photos2"));
    fs::create_directories(P("outside"));
    Touch("data/photos/pic.jpg");
    Touch("data/plain");
    Touch("outside/secret.jpg");
    // A relative target is looked up from the link's own folder, so this one means
    // data/photos/sub. The links below store absolute targets.
    fs::create_directory_symlink("sub", P("data/photos/in"));
    fs::create_directory_symlink(P("outside"), P("data/photos/out"));
    // Needed beside the directory link `out`: here the parent folder is allowed and only the last
    // name leads outside.
    fs::create_symlink(P("outside/secret.jpg"), P("data/photos/secret.jpg"));
    fs::create_directory_symlink(P("data/photos"), P("alias"));
  }

  // Plain concatenation without cleaning, so that "..", "." and doubled slashes reach the code
  // under test as written.
  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  // The parent folder must exist already. An ASSERT in a helper leaves only the helper: after a
  // failed open the failure is recorded, but the test itself runs on.
  void Touch(std::string_view rel) const {
    int fd = open(P(rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  korvalin::fixtures::ScopedTempDir temp_{"access"};
  std::string dir_;  // temp_ with links resolved
};

// The expected outcome of one call: either `path` is set, or `err` and `message` are. Check tests
// `path` first and ignores the other fields when it is set.
struct Want {
  std::optional<std::string> path;   // success
  const base::Error* err = nullptr;  // failure: identity
  std::string message;               // failure: whole message, or its start when `prefix`
  bool prefix = false;
};

Want Ok(std::string path) { return Want{std::move(path), nullptr, "", false}; }
// Keeps the address of `err`, so it must be one of the namespace constants and not a temporary.
Want Err(const base::Error& err, std::string message) {
  return Want{std::nullopt, &err, std::move(message), false};
}
// For rows that fix only the start of the message and leave its detail, such as the wording of a
// failed lookup, open.
Want ErrStartingWith(const base::Error& err, std::string start) {
  return Want{std::nullopt, &err, std::move(start), true};
}

// The ASSERTs return from Check alone and keep `*got` and `got.error()` from being read on the
// wrong kind of result. The caller's loop goes on, so one failing row does not hide the rows after
// it.
void Check(const base::Result<std::string>& got, const Want& want) {
  if (want.path) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *want.path);
    return;
  }
  ASSERT_FALSE(got.has_value()) << *got;
  // Both halves are needed: the text alone would accept an unrelated error with the same words,
  // the identity alone a message that names the wrong path.
  EXPECT_TRUE(base::Is(got.error(), *want.err)) << got.error().Message();
  if (want.prefix) {
    EXPECT_TRUE(got.error().Message().starts_with(want.message)) << got.error().Message();
  } else {
    EXPECT_EQ(got.error().Message(), want.message);
  }
}

// The paths lie in data/photos, which other tests authorise, so the empty list is the only reason
// left to refuse them. The message must be the bare constant, with no path added.
TEST_F(AccessTest, EmptyAllowedListDeniesEverything) {
  const std::string kText = "access: 未配置授权目录（默认拒绝）";

  for (auto got : {Validate(P("data/photos"), {}), ValidateFile(P("data/photos/pic.jpg"), {}),
                   ValidateDirForWrite(P("data/photos/new"), {})}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNoAllowedRoots));
    EXPECT_EQ(got.error().Message(), kText);
  }
}

TEST_F(AccessTest, Validate) {
  const std::string photos = P("data/photos");
  struct Case {
    std::string name;
    std::string root;
    std::vector<std::string> allowed;
    Want want;
  };
  // Missing and blank allowed roots are skipped, but one that is a file ends the check:
  // {data/plain, data/photos} gives ErrNotDirectory although the second root contains the folder.
  // With {gone} alone no root is left, and the answer is ErrAllowedRootMissing rather than
  // ErrOutsideAllowed. Containment goes by whole path components: data/photos2 begins with the
  // bytes of data/photos and is still outside.
  const Case kCases[] = {
      {"folder inside", P("data/photos/sub"), {photos}, Ok(P("data/photos/sub"))},
      {"the allowed root itself", photos, {photos}, Ok(photos)},
      {"trailing slash and dots are resolved",
       photos + "/sub/../sub/",
       {photos},
       Ok(P("data/photos/sub"))},
      {"link inside gives its target", P("data/photos/in"), {photos}, Ok(P("data/photos/sub"))},
      {"link leading outside",
       P("data/photos/out"),
       {photos},
       Err(ErrOutsideAllowed, "access: 扫描根不在授权目录之内: " + Quote(P("data/photos/out")))},
      {"byte prefix is not containment",
       P("data/photos2"),
       {photos},
       Err(ErrOutsideAllowed, "access: 扫描根不在授权目录之内: " + Quote(P("data/photos2")))},
      {"parent of the root",
       P("data"),
       {photos},
       Err(ErrOutsideAllowed, "access: 扫描根不在授权目录之内: " + Quote(P("data")))},
      {"allowed root given through a link",
       P("data/photos/sub"),
       {P("alias")},
       Ok(P("data/photos/sub"))},
      {"missing scan root",
       P("data/nope"),
       {photos},
       Err(ErrRootMissing,
           "access: 扫描根不存在: lstat " + P("data/nope") + ": no such file or directory")},
      {"blank scan root", " \t", {photos}, Err(ErrRootMissing, "access: 扫描根不存在: 空路径")},
      {"scan root is a file",
       P("data/plain"),
       {P("data")},
       Err(ErrNotDirectory, "access: 扫描根不是目录: " + Quote(P("data/plain")))},
      {"missing and blank allowed roots are skipped",
       P("data/photos/sub"),
       {P("gone"), "  ", photos},
       Ok(P("data/photos/sub"))},
      {"only a missing allowed root",
       P("data/photos/sub"),
       {P("gone")},
       Err(ErrAllowedRootMissing, "access: 授权目录不存在: lstat " + P("gone") +
                                      ": no such file or directory: " + Quote(P("gone")))},
      {"an allowed root that is a file ends the check",
       P("data/photos/sub"),
       {P("data/plain"), photos},
       Err(ErrNotDirectory, "access: 扫描根不是目录: " + Quote(P("data/plain")))},
      {"second allowed root contains it", P("outside"), {photos, P("outside")}, Ok(P("outside"))},
      {"file-system root allows every path", P("data/photos/sub"), {"/"}, Ok(P("data/photos/sub"))},
  };
  for (const Case& c : kCases) {
    // Names the row in failures reported inside Check, where the source position is the same for
    // each row.
    SCOPED_TRACE(c.name);
    Check(Validate(c.root, c.allowed), c.want);
  }
}

TEST_F(AccessTest, ValidateFile) {
  const std::string photos = P("data/photos");
  struct Case {
    std::string name;
    std::string path;
    Want want;
  };
  // Refusals quote the path as given, not the link's target: secret.jpg is reported under
  // data/photos, not under outside. A directory gets ErrNotDirectory too, and only the suffix,
  // which says a file was expected, tells that case apart. The path in/../pic.jpg ends at
  // photos/pic.jpg whether ".." is applied before or after following `in`, because the parent of
  // sub is photos.
  const Case kCases[] = {
      {"file inside", P("data/photos/pic.jpg"), Ok(P("data/photos/pic.jpg"))},
      {"file through an inside link", P("data/photos/in/../pic.jpg"), Ok(P("data/photos/pic.jpg"))},
      {"link to a file outside", P("data/photos/secret.jpg"),
       Err(ErrOutsideAllowed,
           "access: 扫描根不在授权目录之内: " + Quote(P("data/photos/secret.jpg")))},
      {"a directory", P("data/photos/sub"),
       Err(ErrNotDirectory,
           "access: 扫描根不是目录: " + Quote(P("data/photos/sub")) + "（期望文件）")},
      {"missing file", P("data/photos/none.jpg"),
       ErrStartingWith(ErrRootMissing, "access: 扫描根不存在: ")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Check(ValidateFile(c.path, {photos}), c.want);
  }
}

// A validator gives, path by path, exactly what ValidateFile gives, while it
// resolves the allowed roots and each directory once.
TEST_F(AccessTest, FileValidatorAgreesWithValidateFile) {
  // Gives sub several files and a deeper folder, so that different paths share a cached directory
  // and one cached directory lies below another.
  fs::create_directories(P("data/photos/sub/deep"));
  Touch("data/photos/sub/a.jpg");
  Touch("data/photos/sub/deep/b.jpg");
  fs::create_symlink("a.jpg", P("data/photos/sub/link.jpg"));
  // Besides ordinary files the list holds paths that are awkward to split into a directory and a
  // last name: a relative path, the empty string, "/" alone, a doubled slash, and a name below the
  // regular file data/plain.
  const std::vector<std::string> paths = {
      P("data/photos/pic.jpg"),
      P("data/photos/sub/a.jpg"),
      P("data/photos/sub/deep/b.jpg"),
      P("data/photos/in/a.jpg"),        // through a directory link
      P("data/photos/out/secret.jpg"),  // through a link leading outside
      P("data/photos/secret.jpg"),      // a link to a file outside
      P("data/photos/sub/link.jpg"),    // a link to a file inside
      P("data/photos/sub"),             // a directory
      P("data/photos/none.jpg"),
      P("data/nope/none.jpg"),
      P("data/plain/x.jpg"),  // below a file
      P("data/photos/in/../pic.jpg"),
      P("data/photos//sub/a.jpg"),
      P("data/photos2/../photos/pic.jpg"),
      P("alias/sub/a.jpg"),
      P("outside/secret.jpg"),
      "data/photos/pic.jpg",  // relative
      "",
      "/",
  };
  // Each list puts the roots in another state: a direct root, one reached through a link, the
  // file-system root, one that is missing, a missing one followed by a good one, and none at all.
  const std::vector<std::vector<std::string>> allowed_lists = {
      {P("data/photos")}, {P("alias")}, {"/"}, {P("gone")}, {P("gone"), P("outside")}, {},
  };
  for (const auto& allowed : allowed_lists) {
    // The roots are given only at construction, so each list needs its own validator. It then
    // lives through both rounds, or the second would find nothing cached.
    FileValidator validator(allowed);
    // Twice, so the second round runs on what the first one cached.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : paths) {
        SCOPED_TRACE(
            fmt::format("allowed {} round {} path {}", fmt::join(allowed, ","), round, path));
        auto want = ValidateFile(path, allowed);
        auto got = validator.Validate(path);
        // Success is compared first, since the branches below read the value or the error of both
        // results. This ASSERT stands in the test body, so a mismatch ends the whole test, unlike
        // one in Check.
        ASSERT_EQ(got.has_value(), want.has_value())
            << (got ? *got : got.error().Message()) << " vs "
            << (want ? *want : want.error().Message());
        if (want) {
          EXPECT_EQ(*got, *want);
        } else {
          // The whole text counts, paths and system detail included: a validator that looks names
          // up through an open directory must still word its failures as ValidateFile does.
          EXPECT_EQ(got.error().Message(), want.error().Message());
        }
      }
    }
  }
}

// A file that becomes a link after its directory was cached is still seen
// through: only directories are remembered.
TEST_F(AccessTest, FileValidatorLooksAtEachFileAfresh) {
  FileValidator validator({P("data/photos")});
  // Puts data/photos into the cache. Without this call the later one would be the first look at
  // the directory, and the test would say nothing about remembered state.
  ASSERT_TRUE(validator.Validate(P("data/photos/pic.jpg")).has_value());
  // The name and its folder stay the same, only the entry changes. The file has to go first,
  // because creating a link fails where the name already exists.
  fs::remove(P("data/photos/pic.jpg"));
  fs::create_symlink(P("outside/secret.jpg"), P("data/photos/pic.jpg"));

  auto got = validator.Validate(P("data/photos/pic.jpg"));

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrOutsideAllowed));
}

// More directories than the validator keeps open are looked up by path.
TEST_F(AccessTest, FileValidatorOverManyDirectories) {
  std::vector<std::string> files;
  // Zero padding gives d000 to d299, so the last directory can be named again after the loop.
  for (int i = 0; i < 300; ++i) {
    const std::string dir = fmt::format("data/photos/d{:03}", i);
    fs::create_directories(P(dir));
    Touch(dir + "/x.jpg");
    files.push_back(P(dir + "/x.jpg"));
  }
  // One validator for all the files, so that the directories add up inside it.
  FileValidator validator({P("data/photos")});
  for (const std::string& file : files) {
    auto got = validator.Validate(file);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, file);
  }
  // d299 was visited last, when the open directories were used up, so this covers a missing name
  // on the lookup by path as well.
  EXPECT_FALSE(validator.Validate(P("data/photos/d299/none.jpg")).has_value());
}

TEST_F(AccessTest, ValidateDirForWrite) {
  const std::string photos = P("data/photos");
  struct Case {
    std::string name;
    std::string dir;
    std::vector<std::string> allowed;
    Want want;
  };
  // The links of the nearest existing ancestor are resolved and the missing rest is appended: in
  // alias/inbox/2024 the ancestor is alias, which becomes data/photos, giving
  // data/photos/inbox/2024. In out/new it is `out`, which becomes outside, so the path is refused.
  // For data/photosX/new it is data, and photosX is not photos. In the unclean path x/.. cancels
  // out although x does not exist.
  const Case kCases[] = {
      {"missing levels below an allowed root",
       photos + "/inbox/2024/new",
       {photos},
       Ok(photos + "/inbox/2024/new")},
      {"existing folder", P("data/photos/sub"), {photos}, Ok(P("data/photos/sub"))},
      {"unclean path", photos + "//inbox/./x/../y/", {photos}, Ok(photos + "/inbox/y")},
      {"nearest ancestor is a link: resolved form",
       P("alias/inbox/2024"),
       {photos},
       Ok(photos + "/inbox/2024")},
      {"link inside that leads outside",
       P("data/photos/out/new"),
       {photos},
       Err(ErrOutsideAllowed,
           "access: 扫描根不在授权目录之内: " + Quote(P("data/photos/out/new")))},
      {"byte prefix is not containment",
       P("data/photos2/new"),
       {photos},
       Err(ErrOutsideAllowed, "access: 扫描根不在授权目录之内: " + Quote(P("data/photos2/new")))},
      {"missing sibling folder",
       P("data/photosX/new"),
       {photos},
       Err(ErrOutsideAllowed, "access: 扫描根不在授权目录之内: " + Quote(P("data/photosX/new")))},
      {"only missing allowed roots",
       photos + "/inbox",
       {P("gone")},
       ErrStartingWith(ErrAllowedRootMissing, "access: 授权目录不存在: ")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Check(ValidateDirForWrite(c.dir, c.allowed), c.want);
  }
}

TEST(ValidateRootNameTest, Rules) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;  // nullopt: valid
  };
  // Since whole messages are compared, rows also fix which rule speaks first: "   " is empty
  // rather than padded, and " / " is reported for its separator, not its blanks. White space is
  // meant in the Unicode sense: U+3000 alone makes an empty name, and a trailing U+00A0 is refused
  // and shown escaped in the message.
  const Case kCases[] = {
      {"Holiday", std::nullopt},
      {"My Trips", std::nullopt},  // blank inside is fine
      {"照片", std::nullopt},
      {"Photosystem", std::nullopt},  // only the exact name is reserved
      {"", "access: 扫描根配置不合法: 根名不能为空"},
      {"   ", "access: 扫描根配置不合法: 根名不能为空"},
      {"\u3000", "access: 扫描根配置不合法: 根名不能为空"},  // ideographic space
      {"a/b", "access: 扫描根配置不合法: 根名 \"a/b\" 不能包含路径分隔符"},
      {"a\\b", "access: 扫描根配置不合法: 根名 \"a\\\\b\" 不能包含路径分隔符"},
      {".", "access: 扫描根配置不合法: 根名 \".\" 不可用"},
      {"..", "access: 扫描根配置不合法: 根名 \"..\" 不可用"},
      {"photosystem", "access: 扫描根配置不合法: 根名 \"photosystem\" 不可用"},
      // The scan hides folders of these names, and the root name leads every
      // catalog path of the root.
      {".hidden", "access: 扫描根配置不合法: 根名 \".hidden\" 不可用"},
      {"@eaDir", "access: 扫描根配置不合法: 根名 \"@eaDir\" 不可用"},
      {" Holiday", "access: 扫描根配置不合法: 根名 \" Holiday\" 首尾不能有空白"},
      {"Holiday\t", "access: 扫描根配置不合法: 根名 \"Holiday\\t\" 首尾不能有空白"},
      {"Holiday\u00a0", "access: 扫描根配置不合法: 根名 \"Holiday\\u00a0\" 首尾不能有空白"},
      {" / ", "access: 扫描根配置不合法: 根名 \" / \" 不能包含路径分隔符"},  // rule order
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<void> got = ValidateRootName(c.name);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidRootSpec));
    EXPECT_EQ(got.error().Message(), *c.want);
  }
}

TEST(ParseRootSpecsTest, Cases) {
  using Roots = std::map<std::string, std::string>;
  struct Case {
    std::string_view name;
    std::vector<std::string> specs;
    std::optional<Roots> want;
    std::string error;  // when want is nullopt
  };
  // A value is cut at its first "=" and both parts are trimmed, so "x=/a=b" gives x and /a=b,
  // while " a =/y" collides with "a=/x". Messages show the trimmed parts: " =/x" is reported as
  // "=/x". A bare directory is accepted only by itself; otherwise the first bare one in list order
  // is named, /x for {/x, /y} and /y for {a=/x, /y}.
  const Case kCases[] = {
      {"one named root", {"Photos=/Users/a/Pictures"}, Roots{{"Photos", "/Users/a/Pictures"}}, ""},
      {"one bare directory", {"  /Users/a/Pictures "}, Roots{{"", "/Users/a/Pictures"}}, ""},
      {"split at the first equals sign", {"x=/a=b"}, Roots{{"x", "/a=b"}}, ""},
      {"parts are trimmed", {" a = /x ", "b=/y"}, Roots{{"a", "/x"}, {"b", "/y"}}, ""},
      {"no values", {}, std::nullopt, "access: 扫描根配置不合法: 至少要有一个 --root"},
      {"blank value", {"a=/x", " "}, std::nullopt, "access: 扫描根配置不合法: --root 不能为空"},
      {"named and bare never mix",
       {"a=/x", "/y"},
       std::nullopt,
       "access: 扫描根配置不合法: 多个 --root 时必须都写成 <根名>=<目录>（否则 \"/y\" 没有名字）"},
      {"bare first, named second",
       {"/y", "a=/x"},
       std::nullopt,
       "access: 扫描根配置不合法: 多个 --root 时必须都写成 <根名>=<目录>（否则 \"/y\" 没有名字）"},
      {"two bare directories",
       {"/x", "/y"},
       std::nullopt,
       "access: 扫描根配置不合法: 多个 --root 时必须都写成 <根名>=<目录>（否则 \"/x\" 没有名字）"},
      {"duplicate name",
       {"a=/x", "a=/y"},
       std::nullopt,
       "access: 扫描根配置不合法: 根名 \"a\" 重复"},
      {"duplicate after trimming",
       {"a=/x", " a =/y"},
       std::nullopt,
       "access: 扫描根配置不合法: 根名 \"a\" 重复"},
      {"missing name", {" =/x"}, std::nullopt, "access: 扫描根配置不合法: \"=/x\" 缺少根名"},
      {"missing directory", {"a= "}, std::nullopt, "access: 扫描根配置不合法: \"a=\" 缺少目录"},
      {"invalid name",
       {"a/b=/x"},
       std::nullopt,
       "access: 扫描根配置不合法: 根名 \"a/b\" 不能包含路径分隔符"},
      {"reserved name",
       {"photosystem=/x"},
       std::nullopt,
       "access: 扫描根配置不合法: 根名 \"photosystem\" 不可用"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRootSpecs(c.specs);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // One constant covers each refusal in the table, so only the text below tells the reasons
    // apart.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidRootSpec));
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// std::string compares characters as unsigned bytes: the empty name comes first, then B (0x42), b
// (0x62) and é, whose UTF-8 form starts with 0xC3. A signed or locale-aware comparison would place
// é elsewhere.
TEST(RootNamesTest, ByteOrder) {
  std::map<std::string, std::string> roots = {{"b", "/2"}, {"B", "/1"}, {"", "/0"}, {"é", "/3"}};

  EXPECT_EQ(RootNames(roots), (std::vector<std::string>{"", "B", "b", "é"}));
}

}  // namespace
}  // namespace korvalin::access
