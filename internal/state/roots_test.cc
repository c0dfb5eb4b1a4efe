/*
 * Exercises the root map, the skipped roots and the file counts of a store, and the renaming of a
 * root across the files, assets, members and missing tables. The tests act through store_ and read
 * back through raw_, a separate connection, so they check the text and rows on disk as well as
 * what the store returns. Most run a table of cases against one database; where a case seeds
 * paths, it empties the four tables, sets the roots, seeds, and only then notes the state to
 * compare with. Renames are checked for what must move, for what must stay, and for leaving no
 * trace when refused or failed.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_internal.h"
#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using fixtures::Asset;
using fixtures::MakeTempDir;
using fixtures::Member;
using fixtures::Must;
using fixtures::OpenStore;
using fixtures::RawDb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The ASSERT checks inside SetRoots and Seed return from the helper alone, not from the test that
// called it, so a failed setup can show up as further failures in the test body.
class RootsTest : public fixtures::StoreFixture {
 protected:
  void SetRoots(const RootMap& roots) {
    auto done = store_->SetRoots(roots);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // One catalog file per path: its record, a one-member asset keyed by the
  // path, and (for every second one) a missing row.
  void Seed(const std::vector<std::string>& paths) {
    std::vector<MissingRecord> missing;
    for (size_t i = 0; i < paths.size(); ++i) {
      // Ids restart at f00 on every call, so a test that seeds once per case has to empty the
      // tables in between.
      const std::string id = fmt::format("f{:02}", i);
      auto saved = store_->SaveRecord(
          {.file_id = id, .path = paths[i], .size = 1, .mod_time = 1700000000, .content_hash = ""});
      ASSERT_TRUE(saved.has_value()) << paths[i] << ": " << saved.error().Message();
      auto upserted = store_->UpsertAsset(Asset(paths[i], {Member(id)}));
      ASSERT_TRUE(upserted.has_value()) << upserted.error().Message();
      // Even positions get the missing row: of three paths, f00 and f02 have one and f01 has none.
      if (i % 2 == 0) missing.push_back({.file_id = id, .path = paths[i]});
    }
    ASSERT_TRUE(store_->ReplaceMissing(missing).has_value());
  }

  // Every catalog path of the four tables, sorted within each.
  struct Paths {
    std::vector<std::string> files, assets, members, missing;
  };
  Paths ReadPaths() {
    // The expected lists are written in this byte order: "Foo/a.jpg" comes before "Foobar/c.jpg"
    // because '/' is below 'b', and both come before "bar/a.jpg" because capitals are below small
    // letters.
    return {raw_->Rows("SELECT path FROM files ORDER BY path"),
            raw_->Rows("SELECT asset_key FROM assets ORDER BY asset_key"),
            raw_->Rows("SELECT asset_key FROM members ORDER BY asset_key"),
            raw_->Rows("SELECT path FROM missing ORDER BY path")};
  }

  // The key is pasted between quotes in the SQL, so it must not hold a quote itself.
  std::string Meta(std::string_view key) {
    return raw_->Text(fmt::format("SELECT v FROM meta WHERE k = '{}'", key));
  }

  uint64_t Generation() { return Must(store_->ReadGeneration()); }
};

TEST_F(RootsTest, SetRootsStoresTheAnonymousRootApart) {
  struct Case {
    std::string name;
    RootMap roots;
    std::string want_root;
    std::string want_roots;
  };
  // The order matters: the second case has to blank the "/photos" the first one left under root.
  // An empty map is stored as "{}", which is not blank, so reading it gives no roots instead of
  // falling back to root. In the last case names sort by bytes, and <, & and > are escaped while
  // Chinese text is kept as it is.
  const Case kCases[] = {
      {"anonymous root", {{"", "/photos"}}, "/photos", ""},
      {"no roots", {}, "", "{}"},
      {"named roots, sorted, escaped",
       {{"b_%", "/mnt/b"}, {"A", "/a<&>"}, {"照片", "/照片"}},
       "",
       R"({"A":"/a\u003c\u0026\u003e","b_%":"/mnt/b","照片":"/照片"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = Generation();

    SetRoots(c.roots);

    EXPECT_EQ(Meta("root"), c.want_root);
    EXPECT_EQ(Meta("roots"), c.want_roots);
    EXPECT_EQ(Must(store_->ReadRoots()), c.roots);
    // Storing roots changes meta only and must not start a new generation.
    EXPECT_EQ(Generation(), before);
  }
}

// The change sees the stored map and is stored with the same rules as
// SetRoots, inside one write transaction that keeps every other writer out
// until it ends; a change that fails leaves the stored map as it was.
TEST_F(RootsTest, UpdateRootsChangesTheStoredMapInOneWriteTransaction) {
  SetRoots({{"", "/photos"}});
  // The callback below runs on the thread that holds the write transaction, so waiting for the
  // lock could never succeed. With no timeout the second writer fails at once.
  raw_->Exec("PRAGMA busy_timeout = 0");
  std::string other_writer;

  // The change runs while UpdateRoots holds both the store's mutex and its write transaction, so
  // the competing writer is tried on raw_ and its outcome is kept for a check after the call.
  auto updated = store_->UpdateRoots([&](RootMap roots) -> base::Result<RootMap> {
    EXPECT_EQ(roots, (RootMap{{"", "/photos"}}));
    auto begun = raw_->db().Exec("BEGIN IMMEDIATE");
    other_writer = begun ? "got in" : begun.error().Message();
    roots.erase("");
    roots["photos"] = "/photos";
    roots["more"] = "/more";
    return roots;
  });

  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(*updated, (RootMap{{"more", "/more"}, {"photos", "/photos"}}));
  EXPECT_THAT(other_writer, HasSubstr("database is locked"));
  EXPECT_EQ(Meta("root"), "");
  EXPECT_EQ(Meta("roots"), R"({"more":"/more","photos":"/photos"})");

  // The error leaves UpdateRoots before anything is written, and its message arrives without a
  // prefix.
  auto refused = store_->UpdateRoots(
      [](RootMap) -> base::Result<RootMap> { return base::Fail("not this one"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "not this one");
  EXPECT_EQ(Must(store_->ReadRoots()), (RootMap{{"more", "/more"}, {"photos", "/photos"}}));

  // Succeeding here also shows that the refused call ended its transaction, since SQLite does not
  // begin one inside another. The JSON under roots has to be blanked, because ReadRoots prefers it
  // and would never reach the anonymous root.
  auto back = store_->UpdateRoots([](RootMap) -> base::Result<RootMap> {
    return RootMap{{"", "/photos"}};
  });
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(Meta("root"), "/photos");
  EXPECT_EQ(Meta("roots"), "");
}

TEST_F(RootsTest, ReadRootsDecodesOrRefusesTheStoredMap) {
  struct Case {
    std::string name;
    std::string roots;  // "-": absent
    std::string root;
    RootMap want;
    std::string want_error;  // prefix of the message; empty: success
  };
  // The text under roots decides unless it is absent or blank. "null" is not blank, so it decodes
  // to no roots and "/ignored" stays unread, while a value of only white space lets root through.
  const Case kCases[] = {
      {"nothing stored", "-", "-", {}, ""},
      {"blank roots falls back to root", " \n\t", "/photos", {{"", "/photos"}}, ""},
      {"null is no roots", "null", "/ignored", {}, ""},
      {"a null directory reads empty", R"({"A":null})", "", {{"A", ""}}, ""},
      {"last duplicate wins", R"({"A":"/1","A":"/2"})", "", {{"A", "/2"}}, ""},
      {"an array",
       "[\"A\"]",
       "",
       {},
       "state: 解析 roots 失败: json: cannot unmarshal array into Go value of type "
       "map[string]string"},
      {"a number directory",
       R"({"A":5})",
       "",
       {},
       "state: 解析 roots 失败: json: cannot unmarshal number into Go value of type string"},
      {"not JSON", "{\"A\":", "", {}, "state: 解析 roots 失败: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetMeta puts the text in directly, which allows values that SetRoots would not write, such
    // as an array or cut-off JSON.
    raw_->Exec("DELETE FROM meta WHERE k IN ('root', 'roots')");
    if (c.roots != "-") {
      ASSERT_TRUE(store_->SetMeta("roots", c.roots).has_value());
    }
    if (c.root != "-") {
      ASSERT_TRUE(store_->SetMeta("root", c.root).has_value());
    }

    auto got = store_->ReadRoots();

    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, so the case with broken JSON does not pin down the parser's
      // own wording.
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
    }
  }
}

TEST_F(RootsTest, SkippedRootsRoundTripSortedAndRefuseGarbage) {
  ASSERT_TRUE(store_->SetSkippedRoots({"b", "A", "照片"}).has_value());
  EXPECT_EQ(Meta("roots.skipped"), R"(["A","b","照片"])");
  EXPECT_THAT(Must(store_->SkippedRoots()), ElementsAre("A", "b", "照片"));

  // An empty list is stored as blank text, not as "[]", and blank text reads back as an empty
  // list.
  ASSERT_TRUE(store_->SetSkippedRoots({}).has_value());
  EXPECT_EQ(Meta("roots.skipped"), "");
  EXPECT_THAT(Must(store_->SkippedRoots()), IsEmpty());

  // An object is valid JSON but not a list, so reading must fail rather than report that no roots
  // were skipped.
  ASSERT_TRUE(store_->SetMeta("roots.skipped", "{\"a\":1}").has_value());
  auto bad = store_->SkippedRoots();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "state: 解析 roots.skipped 失败: json: cannot unmarshal object into Go value of type "
            "[]string");
}

TEST_F(RootsTest, RenameRewritesExactlyThePathsUnderTheRoot) {
  struct Case {
    std::string name;
    RootMap roots;
    std::vector<std::string> paths;
    std::string from, to;
    std::vector<std::string> want;  // the paths afterwards, sorted
    int64_t want_rows;              // rows rewritten per table with a row per path
    RootMap want_roots;
  };
  // The Chinese case needs the cut made on bytes. "相册/" is 7 bytes, so the rest starts at byte 8;
  // counted in characters, position 8 of "相册/2020/一.jpg" would leave only "/一.jpg". In the
  // anonymous case "photosystemx.jpg" gets the prefix, because 'x' sorts above the '0' that ends
  // the range of "photosystem/".
  const Case kCases[] = {
      {"Chinese names",
       {{"相册", "/a"}, {"其他", "/b"}},
       {"相册/2020/一.jpg", "相册/二.jpg", "其他/三.jpg"},
       "相册",
       "照片",
       {"其他/三.jpg", "照片/2020/一.jpg", "照片/二.jpg"},
       2,
       {{"照片", "/a"}, {"其他", "/b"}}},
      {"names that differ only in case",
       {{"Foo", "/1"}, {"foo", "/2"}},
       {"Foo/a.jpg", "foo/a.jpg", "foo/b.jpg", "Foobar/c.jpg"},
       "foo",
       "bar",
       {"Foo/a.jpg", "Foobar/c.jpg", "bar/a.jpg", "bar/b.jpg"},
       2,
       {{"Foo", "/1"}, {"bar", "/2"}}},
      {"wildcard characters are plain text",
       {{"a_b", "/1"}, {"axb", "/2"}, {"a%", "/3"}},
       {"a_b/1.jpg", "axb/2.jpg", "a%/3.jpg", "abc/4.jpg"},
       "a_b",
       "c",
       {"a%/3.jpg", "abc/4.jpg", "axb/2.jpg", "c/1.jpg"},
       1,
       {{"c", "/1"}, {"axb", "/2"}, {"a%", "/3"}}},
      {"anonymous root gets a name, Photos items stay",
       {{"", "/photos"}},
       {"a.jpg", "sub/b.jpg", "photosystem/AAA", "photosystemx.jpg"},
       "",
       "Mac",
       {"Mac/a.jpg", "Mac/photosystemx.jpg", "Mac/sub/b.jpg", "photosystem/AAA"},
       3,
       {{"Mac", "/photos"}}},
      {"named root loses its prefix",
       {{"Mac", "/photos"}},
       {"Mac/a.jpg", "Mac/sub/b.jpg", "photosystem/AAA"},
       "Mac",
       "",
       {"a.jpg", "photosystem/AAA", "sub/b.jpg"},
       2,
       {{"", "/photos"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // content_dirty is not emptied here, which is why its count at the end of the loop is limited
    // to the generation of this rename.
    raw_->Exec("DELETE FROM files; DELETE FROM assets; DELETE FROM members; DELETE FROM missing;");
    SetRoots(c.roots);
    Seed(c.paths);
    const size_t missing_before = ReadPaths().missing.size();
    // Read after seeding, so that the step of one below measures the rename alone.
    const uint64_t before = Generation();

    auto renamed = store_->RenameRoot(c.from, c.to);

    ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
    EXPECT_EQ(renamed->files, c.want_rows);
    EXPECT_EQ(renamed->assets, c.want_rows);
    EXPECT_EQ(renamed->members, c.want_rows);
    // Not every path has a missing row, so this count can be lower. In the Chinese case f00 and
    // f02 have one, but f02 lies under the other root, which leaves 1 against 2 for files.
    EXPECT_LE(renamed->missing, c.want_rows);
    // Four tables and the root map change in one transaction and share a single new generation.
    EXPECT_EQ(renamed->generation, before + 1);
    EXPECT_EQ(Generation(), before + 1);
    EXPECT_EQ(store_->GenerationWriteSummary(before, before + 1).by_label["renameRoot"], 1);
    const Paths after = ReadPaths();
    EXPECT_THAT(after.files, ElementsAreArray(c.want));
    EXPECT_THAT(after.assets, ElementsAreArray(c.want));
    EXPECT_THAT(after.members, ElementsAreArray(c.want));
    // The same number of rows, each with a path from the expected list, means that none was lost
    // and none kept its old name.
    EXPECT_EQ(after.missing.size(), missing_before);
    for (const std::string& p : after.missing) {
      EXPECT_THAT(c.want, ::testing::Contains(p));
    }
    EXPECT_EQ(Must(store_->ReadRoots()), c.want_roots);
    // Phones learn every moved file through the content delta.
    EXPECT_EQ(raw_->Int(fmt::format("SELECT count(*) FROM content_dirty WHERE generation = {}",
                                    before + 1)),
              c.want_rows);
  }
}

TEST_F(RootsTest, NamingTheAnonymousRootStoresItAsTheOnlyNamedRoot) {
  SetRoots({{"", "/photos"}});
  Seed({"a.jpg"});

  ASSERT_TRUE(store_->RenameRoot("", "Mac").has_value());

  EXPECT_EQ(Meta("roots"), R"({"Mac":"/photos"})");
  // And back: the single anonymous root is stored apart again.
  ASSERT_TRUE(store_->RenameRoot("Mac", "").has_value());
  // With roots blank again, ReadRoots falls back to the directory under root.
  EXPECT_EQ(Meta("roots"), "");
  EXPECT_EQ(Meta("root"), "/photos");
  EXPECT_THAT(ReadPaths().files, ElementsAre("a.jpg"));
}

TEST_F(RootsTest, RefusedRenamesChangeNothing) {
  struct Case {
    std::string name;
    RootMap roots;
    std::string from, to;
    std::string want;
  };
  // The first four cases stop in CheckRename, before a transaction begins; the last two stop at
  // the clash count, before the first rewrite. The equal-name check has to come before the
  // taken-name check, since a root's own name is always in the map. In the first message the names
  // sort by bytes: '(' is below 'A', which is below 'b'.
  const Case kCases[] = {
      {"unknown root",
       {{"b", "/b"}, {"A", "/a"}, {"", "/x"}},
       "c",
       "d",
       R"(state: 根名 "c" 不存在（现有：(无前缀), A, b）)"},
      {"same name", {{"A", "/a"}}, "A", "A", R"(state: 新旧根名相同（"A"）)"},
      {"name taken", {{"A", "/a"}, {"B", "/b"}}, "A", "B", R"(state: 根名 "B" 已被占用)"},
      {"prefix dropped among several roots",
       {{"A", "/a"}, {"B", "/b"}},
       "A",
       "",
       "state: 库里还有 2 个根，不能去掉前缀（去掉后无法区分是哪个根）"},
      {"paths already under the new name",
       {{"A", "/a"}},
       "A",
       "photosystem",
       R"(state: 已有 1 条路径以 "photosystem/" 开头，改用该根名会撞车)"},
      {"anonymous root named after the Photos items",
       {{"", "/a"}},
       "",
       "photosystem",
       R"(state: 已有 1 条路径以 "photosystem/" 开头，改用该根名会撞车)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_->Exec("DELETE FROM files; DELETE FROM assets; DELETE FROM members; DELETE FROM missing;");
    SetRoots(c.roots);
    // "photosystem/XYZ" is the one path that clashes in the last two cases: it lies under the new
    // prefix and the rename would not move it.
    Seed({"A/a.jpg", "photosystem/XYZ"});
    const Paths before = ReadPaths();
    const uint64_t generation = Generation();
    const std::string roots_meta = Meta("roots");

    auto renamed = store_->RenameRoot(c.from, c.to);

    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().Message(), c.want);
    EXPECT_EQ(Generation(), generation);
    EXPECT_EQ(Meta("roots"), roots_meta);
    const Paths after = ReadPaths();
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.assets, before.assets);
    EXPECT_EQ(after.members, before.members);
    EXPECT_EQ(after.missing, before.missing);
  }
}

TEST_F(RootsTest, AFailureMidRenameRollsEverythingBack) {
  SetRoots({{"A", "/a"}});
  Seed({"A/a.jpg", "A/b.jpg"});
  // A stale asset row under the new name: the asset rewrite, after the file
  // rewrite, hits its key.
  ASSERT_TRUE(store_->UpsertAsset(Asset("B/a.jpg", {})).has_value());
  const Paths before = ReadPaths();
  const uint64_t generation = Generation();

  // The clash count looks at files alone and finds none under "B/", so the rename goes ahead. The
  // files are rewritten first, then "A/a.jpg" becomes "B/a.jpg" in assets and meets the row that
  // is already there.
  auto renamed = store_->RenameRoot("A", "B");

  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().Message(), "UNIQUE constraint failed: assets.asset_key");
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Must(store_->ReadRoots()), (RootMap{{"A", "/a"}}));
  const Paths after = ReadPaths();
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.assets, before.assets);
  EXPECT_EQ(after.members, before.members);
  // The file rewrite had already run when the asset rewrite failed, so nothing it may have noted
  // here can outlast the rollback.
  EXPECT_EQ(raw_->Int("SELECT count(*) FROM content_dirty_pending"), 0);
}

TEST_F(RootsTest, CountFilesUnderRootIsExactAndCaseSensitive) {
  // "Foo0.jpg" sits just past the range for "Foo", which runs from "Foo/" up to but not including
  // "Foo0".
  Seed({"Foo/a.jpg", "Foo/sub/b.jpg", "foo/c.jpg", "Foobar/d.jpg", "Fo_/e.jpg", "Fo%/f.jpg",
        "Foo0.jpg", "top.jpg"});
  struct Case {
    std::string name;
    std::string root;
    int64_t want;
  };
  // "Fo_" and "Fo%" would also take in "Foo/" if read as patterns. A name of only slashes trims to
  // an empty prefix, so all eight seeded files are counted without a range.
  const Case kCases[] = {
      {"named root", "Foo", 2},
      {"slashes trimmed", "/Foo/", 2},
      {"other case", "foo", 1},
      {"underscore is a character", "Fo_", 1},
      {"percent is a character", "Fo%", 1},
      {"no such root", "Fo", 0},
      {"anonymous root: all files", "", 8},
      {"only slashes: all files", "//", 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Must(store_->CountFilesUnderRoot(c.root)), c.want);
  }
}

TEST_F(RootsTest, PrefixRangesWalkThePathIndex) {
  // The UPDATE is written out as RewritePrefix builds it for files, so a change to that statement
  // has to be repeated here.
  for (std::string_view sql :
       {internal::kCountFilesInRangeSql,
        std::string_view("UPDATE files SET path = ?1 || substr(CAST(path AS BLOB), ?2) "
                         "WHERE path >= ?3 AND path < ?4")}) {
    SCOPED_TRACE(sql);
    auto plan = raw_->Rows(fmt::format("EXPLAIN QUERY PLAN {}", sql));
    std::string joined;
    for (const std::string& row : plan) joined += row + "\n";
    EXPECT_THAT(joined, HasSubstr("idx_files_path")) << joined;
    // Both bounds must appear in the plan. With only one of them the index would still be named,
    // but the walk would run on to one end of it.
    EXPECT_THAT(joined, HasSubstr("path>? AND path<?")) << joined;
  }
  // Only the last byte is raised. It is the ASCII '/', so the multi-byte characters before it stay
  // whole.
  EXPECT_EQ(internal::PrefixEnd("照片/"), "照片0");
}

}  // namespace
}  // namespace korvalin::state
