// Black-box tests of `korvalind roots list|rename`: the exact texts and exit
// statuses of the built binary over catalogs made by real scans, and what a
// rename leaves in state.db.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"

namespace korvalin::cli {
namespace {

namespace fs = std::filesystem;

using blackbox::CatalogReader;
using blackbox::Lines;
using blackbox::Outcome;
using blackbox::PhotoTree;
using blackbox::ReadManifest;
using blackbox::RunKorvalind;
using ::testing::Contains;

using JSON = nlohmann::json;

// The command's usage text is spelled out again here instead of being shared, so the "no word"
// case compares the whole standard error with it byte for byte. A change to the command's wording
// has to be made here as well.
constexpr std::string_view kRootsUsage =
    "用法:\n"
    "  korvalind roots list  --out <产物目录>\n"
    "  korvalind roots rename --out <产物目录> --from <旧名> --to <新名>\n"
    "\n"
    "说明:\n"
    "  根名即路径前缀；改名会改写库内前缀（保持 fileID、不重扫、不重编码）。\n"
    "  --from 传空串（--from \"\"）表示「当前是单根、无前缀」，改名即给它加上前缀。\n";

// A failed ASSERT returns only from this helper, not from the test that called it, so the steps
// after a failed scan still run and may report follow-on failures.
void MustScan(const PhotoTree& tree, const std::vector<std::string>& roots) {
  Outcome got = RunKorvalind(tree.ScanArgs(roots));
  ASSERT_EQ(got.status, 0) << got.err;
}

// `args` must begin with the subcommand word, because `--out` is appended after it and the command
// takes its first argument as the word. With empty `args`, the word would be "--out"; the bare
// `roots` case therefore calls RunKorvalind directly.
Outcome Roots(const PhotoTree& tree, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"roots"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--out");
  argv.push_back(tree.Data());
  return RunKorvalind(argv);
}

// The exact output of a successful rename.
std::string RenameText(const std::string& from, const std::string& to, int files, int assets,
                       int members, int missing, const std::string& generation) {
  // Both names go between plain quotes with nothing escaped, so this fits only names that the
  // command's quoting leaves as they are.
  std::string text = "根名已改写：\"" + from + "\" → \"" + to + "\"\n";
  text += "  路径      " + std::to_string(files) + " 条\n";
  text += "  资产      " + std::to_string(assets) + " 条\n";
  text += "  成员      " + std::to_string(members) + " 条\n";
  // The command prints this line only for a count above zero, so a rename that touches no missing
  // records has one line less.
  if (missing > 0) text += "  消失记录  " + std::to_string(missing) + " 条\n";
  text += "  generation " + generation + "（客户端会重新取一次清单）\n";
  text += "  缩略图无需重建；下次扫描会全部复用（零重编码）。\n";
  return text;
}

// Catalog path -> file id.
std::map<std::string, std::string> FileIDs(const PhotoTree& tree) {
  // Keying by path makes comparisons independent of the order in which the rows come back.
  std::map<std::string, std::string> ids;
  for (const auto& row : CatalogReader(tree.StatePath()).Rows("SELECT path, file_id FROM files")) {
    ids[row[0]] = row[1];
  }
  return ids;
}

// The blocks share one catalog and depend on their order: the first rename sets up the rescan
// under the new name, and the last block removes a file and renames a second root. `ids` stays as
// the first scan left it and is the reference for file ids throughout.
TEST(RootsBlackboxTest, ListAndRenameNamedRoots) {
  PhotoTree tree("roots_named");
  tree.Image("trips/a.png", 1);
  tree.Image("trips/2023/b.jpg", 2);
  tree.Image("home/c.png", 3);
  tree.Image("archive/d.png", 4);
  const std::string trips = tree.Photos() + "/trips", home = tree.Photos() + "/home",
                    archive = tree.Photos() + "/archive";
  // The roots are passed out of byte order, so the listing below can match only if the command
  // sorts them.
  MustScan(tree, {"Trips=" + trips, "家庭=" + home, "Archive-2019-2024=" + archive});
  const std::map<std::string, std::string> ids = FileIDs(tree);

  {
    SCOPED_TRACE("list: names in byte order, padded to 12 code points");
    Outcome got = Roots(tree, {"list"});

    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    // "Trips" has 5 code points and gets 7 spaces of padding, "家庭" has 2 and gets 10, each
    // followed by the space before the arrow. The 17 characters of "Archive-2019-2024" exceed the
    // width and are neither cut nor padded.
    EXPECT_EQ(got.out,
              "已配置 3 个扫描根：\n"
              "  Archive-2019-2024 → " +
                  archive +
                  "\n"
                  "  Trips        → " +
                  trips +
                  "\n"
                  "  家庭           → " +
                  home + "\n");
  }
  {
    SCOPED_TRACE("list through a relative KORVALIN_DATA_DIR");
    // Without `--out` the command falls back to its default data directory; finding the same three
    // roots shows that the relative path led to this tree's catalog.
    Outcome got = RunKorvalind({"roots", "list"}, {"KORVALIN_DATA_DIR=data"}, tree.Base());

    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.starts_with("已配置 3 个扫描根：\n")) << got.out;
  }
  {
    SCOPED_TRACE("rename to a Chinese name");
    const int64_t before = std::stoll(CatalogReader(tree.StatePath()).Meta("generation"));

    Outcome got = Roots(tree, {"rename", "--from", "Trips", "--to", "旅行"});

    const std::string generation = CatalogReader(tree.StatePath()).Meta("generation");
    // The generations are compared as numbers, since as strings "10" would sort before "9".
    EXPECT_GT(std::stoll(generation), before);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    // Trips holds a.png and 2023/b.jpg, each an asset of its own with one member, hence 2, 2 and
    // 2, and no line for missing records.
    EXPECT_EQ(got.out, RenameText("Trips", "旅行", 2, 2, 2, 0, generation));
    // Comparing the whole map also shows that no path under "Trips/" is left and that the other
    // roots are untouched. `at` throws if the first scan lacked a path, so an absent id can't pass
    // as an empty string.
    EXPECT_EQ(FileIDs(tree), (std::map<std::string, std::string>{
                                 {"Archive-2019-2024/d.png", ids.at("Archive-2019-2024/d.png")},
                                 {"家庭/c.png", ids.at("家庭/c.png")},
                                 {"旅行/2023/b.jpg", ids.at("Trips/2023/b.jpg")},
                                 {"旅行/a.png", ids.at("Trips/a.png")}}));
    CatalogReader catalog(tree.StatePath());
    EXPECT_EQ(JSON::parse(catalog.Meta("roots")),
              (JSON{{"Archive-2019-2024", archive}, {"家庭", home}, {"旅行", trips}}));
    // An asset key is the file's path without its extension, so it carries the root name too and
    // has to be rewritten in both `assets` and `members`.
    EXPECT_EQ(catalog.Value("SELECT count(*) FROM assets WHERE asset_key IN ('旅行/a', "
                            "'旅行/2023/b')"),
              "2");
    EXPECT_EQ(catalog.Value("SELECT count(*) FROM members WHERE asset_key IN ('旅行/a', "
                            "'旅行/2023/b')"),
              "2");

    Outcome listed = Roots(tree, {"list"});

    // The renamed root moves from second place to last, because the UTF-8 bytes of "家" (E5...)
    // sort before those of "旅" (E6...).
    EXPECT_EQ(listed.out,
              "已配置 3 个扫描根：\n"
              "  Archive-2019-2024 → " +
                  archive +
                  "\n"
                  "  家庭           → " +
                  home +
                  "\n"
                  "  旅行           → " +
                  trips + "\n");
  }
  {
    SCOPED_TRACE("the next scan under the new name reuses everything");
    MustScan(tree, {"旅行=" + trips, "家庭=" + home, "Archive-2019-2024=" + archive});

    const JSON m = ReadManifest(tree.Data());
    // Had the rename left an old prefix behind, this scan would count the trips files as new and
    // their former paths as missing.
    EXPECT_EQ(m["summary"]["new"], 0);
    EXPECT_EQ(m["summary"]["missing"], 0);
    EXPECT_EQ(FileIDs(tree).size(), 4u);
    EXPECT_EQ(FileIDs(tree).at("旅行/a.png"), ids.at("Trips/a.png"));
  }
  {
    SCOPED_TRACE("a root with a missing file");
    // Only the file goes; its directory stays, so the root can still be scanned. The scan must
    // come before the rename, as it is what turns the file into a missing record.
    fs::remove(home + "/c.png");
    MustScan(tree, {"旅行=" + trips, "家庭=" + home, "Archive-2019-2024=" + archive});

    Outcome got = Roots(tree, {"rename", "--from=家庭", "--to=Home"});

    CatalogReader catalog(tree.StatePath());
    // The vanished file keeps its path record; its asset and member are gone.
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, RenameText("家庭", "Home", 1, 0, 0, 1, catalog.Meta("generation")));
    EXPECT_THAT(catalog.Rows("SELECT file_id, path FROM missing"),
                ::testing::ElementsAre(::testing::ElementsAre(ids.at("家庭/c.png"), "Home/c.png")));
  }
}

// The anonymous root shows as "(无前缀)"; renaming it from the empty name
// gives every path the new prefix.
TEST(RootsBlackboxTest, AnonymousRootListAndRename) {
  PhotoTree tree("roots_anonymous");
  tree.Image("a.png", 1);
  tree.Image("2023/b.jpg", 2);
  // A root given without "name=" gets the empty name, and its paths carry no prefix.
  MustScan(tree, {tree.Photos()});
  const std::map<std::string, std::string> ids = FileIDs(tree);

  Outcome listed = Roots(tree, {"list"});

  EXPECT_EQ(listed.status, 0);
  // The placeholder is padded like a real name: 5 code points and 7 spaces.
  EXPECT_EQ(listed.out, "已配置 1 个扫描根：\n  (无前缀)        → " + tree.Photos() + "\n");

  Outcome renamed = Roots(tree, {"rename", "--from", "", "--to", "Home"});

  CatalogReader catalog(tree.StatePath());
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out, RenameText("", "Home", 2, 2, 2, 0, catalog.Meta("generation")));
  EXPECT_EQ(FileIDs(tree),
            (std::map<std::string, std::string>{{"Home/2023/b.jpg", ids.at("2023/b.jpg")},
                                                {"Home/a.png", ids.at("a.png")}}));
  EXPECT_EQ(Roots(tree, {"list"}).out,
            "已配置 1 个扫描根：\n  Home         → " + tree.Photos() + "\n");
}

// All cases run against one catalog and are compared with values read before the loop, so a case
// that changed anything would make the later ones fail too. Status 2 stands for bad usage or an
// unusable new name, status 1 for a rename that the catalog refuses.
TEST(RootsBlackboxTest, RefusalsChangeNothing) {
  PhotoTree tree("roots_refusals");
  tree.Image("trips/a.png", 1);
  tree.Image("home/b.png", 2);
  MustScan(tree, {"Trips=" + tree.Photos() + "/trips", "家庭=" + tree.Photos() + "/home"});
  const std::string generation = CatalogReader(tree.StatePath()).Meta("generation");
  const std::string roots = CatalogReader(tree.StatePath()).Meta("roots");
  const std::map<std::string, std::string> ids = FileIDs(tree);
  const std::string out = tree.Data();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error, or its start when `err_prefix_only`
    bool err_prefix_only = false;
  };
  // Each case spells out its full argument list, including `--out`. In "no new name", `to` stays
  // empty and is rejected as a name before the two names are compared.
  const Case kCases[] = {
      {"no word", {"roots"}, 2, std::string(kRootsUsage)},
      {"equal names",
       {"roots", "rename", "--out", out, "--from", "Trips", "--to", "Trips"},
       2,
       "错误: 新旧根名相同\n"},
      {"new name with a slash",
       {"roots", "rename", "--out", out, "--from", "Trips", "--to", "a/b"},
       2,
       "新根名不可用: access: 扫描根配置不合法: 根名 \"a/b\" 不能包含路径分隔符\n"},
      {"no new name",
       {"roots", "rename", "--out", out, "--from", "Trips"},
       2,
       "新根名不可用: access: 扫描根配置不合法: 根名不能为空\n"},
      {"unknown old name",
       {"roots", "rename", "--out", out, "--from", "Nope", "--to", "X"},
       1,
       "改名失败: state: 根名 \"Nope\" 不存在（现有：Trips, 家庭）\n"},
      {"new name taken",
       {"roots", "rename", "--out", out, "--from", "Trips", "--to", "家庭"},
       1,
       "改名失败: state: 根名 \"家庭\" 已被占用\n"},
      {"undefined flag",
       {"roots", "list", "--out", out, "--bogus"},
       2,
       "flag provided but not defined: -bogus\nUsage of roots list:\n",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Outcome got = RunKorvalind(c.args);

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    // For the undefined flag, the text after the usage heading is left unchecked.
    if (c.err_prefix_only) {
      EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    } else {
      EXPECT_EQ(got.err, c.err);
    }
    CatalogReader catalog(tree.StatePath());
    EXPECT_EQ(catalog.Meta("generation"), generation);
    EXPECT_EQ(catalog.Meta("roots"), roots);
    EXPECT_EQ(FileIDs(tree), ids);
  }
}

// The catalog is opened before the word is judged: an unknown word leaves a
// new data directory with its catalog behind, and `list` on it finds no root.
TEST(RootsBlackboxTest, UnknownWordStillCreatesTheCatalog) {
  PhotoTree tree("roots_unknown_word");
  // The directory must be absent beforehand, or the check for state.db below would prove nothing
  // about this run.
  ASSERT_FALSE(fs::exists(tree.Data()));

  Outcome got = Roots(tree, {"show"});

  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "未知的 roots 子命令: \"show\"（可用：list / rename）\n");
  EXPECT_TRUE(fs::exists(tree.StatePath()));
  // That the query succeeds at all shows the `files` table was created, not just an empty file.
  EXPECT_EQ(CatalogReader(tree.StatePath()).Value("SELECT count(*) FROM files"), "0");

  Outcome listed = Roots(tree, {"list"});

  // A catalog without roots is a normal answer for `list`: the notice goes to standard output with
  // status 0.
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "尚未配置任何扫描根（还没扫过？）\n");
  EXPECT_EQ(listed.err, "");
}

}  // namespace
}  // namespace korvalin::cli
