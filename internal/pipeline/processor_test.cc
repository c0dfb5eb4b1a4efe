/*
 * Checks the pipeline's small helpers one at a time: id making, content hashing, thumbnail
 * clean-up, path resolution, member problems and root protection. Tests that touch files work in a
 * temporary directory of their own, and the two that need a processor fill a ProcessorTables by
 * hand and move it in. The clean-up test also goes through a real state store, because the
 * processor judges a thumbnail against the catalog read from it. The table-driven tests name the
 * failing row through SCOPED_TRACE.
 */
#include "internal/pipeline/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/pipeline/run_internal.h"
#include "internal/pipeline/run_test_support.h"
#include "internal/state/store.h"
#include "internal/state/store_test_support.h"

namespace korvalin::pipeline {
namespace {

namespace fx = thumbnails::fixtures;

TEST(NewFileIDTest, ThirtyTwoLowerHexDigitsNeverRepeating) {
  // Past several draws of the maker's random bytes.
  FileIDMaker maker;
  std::set<std::string> seen;
  // With kIDsAtOnce at 256, 1000 ids need four draws, so a repeat across a refill would show as a
  // set smaller than 1000.
  for (int i = 0; i < 1000; ++i) {
    auto id = maker.NewFileID();
    ASSERT_TRUE(id.has_value());
    EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(FileContentSHA256Test, MatchesTheSystemToolAndReportsOpenFailures) {
  fx::TempDir dir;
  // The four bytes after 3 MiB keep the length from being a multiple of any larger power of two,
  // so a chunked reader has to handle a short last read.
  fx::WriteAll(dir.File("big"), std::string(3 << 20, 'k') + "tail");

  EXPECT_EQ(*FileContentSHA256(dir.File("big")), fx::SHA256Of(dir.File("big")));
  auto missing = FileContentSHA256(dir.File("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("none") + ": no such file or directory");
}

// A record that was not written leaves no thumbnail behind, unless the
// catalog still names it.
TEST(RemoveUnwrittenTest, RemovesWhatTheCatalogDoesNotName) {
  fx::TempDir dir;
  std::filesystem::create_directory(dir.File("thumbnails"));
  for (const char* name : {"f1-new.jpg", "f2-stored.jpg", "f3-old.jpg", "f3-new.jpg"}) {
    fx::WriteAll(dir.File(std::string("thumbnails/") + name), "jpeg");
  }
  std::unique_ptr<state::Store> store =
      state::fixtures::Must(state::Store::Open(dir.File("state.db")));
  state::MemberRecord f2 = state::fixtures::Member("f2");
  f2.thumbnail = "thumbnails/f2-stored.jpg";
  state::MemberRecord f3 = state::fixtures::Member("f3");
  f3.thumbnail = "thumbnails/f3-old.jpg";
  // The upsert has to come before StoredCatalog::Read, which is where the processor learns the
  // stored names of f2 and f3.
  ASSERT_TRUE(store->UpsertAsset(state::fixtures::Asset("/b.jpg", {f2, f3})).has_value());
  std::unique_ptr<StoredCatalog> stored = state::fixtures::Must(StoredCatalog::Read(*store));
  Config config;
  config.out_dir = dir.Path();
  ProcessorTables tables;
  // A bare pointer: `stored` is declared before the processor and so outlives it, as does
  // `config`, which the processor keeps by reference.
  tables.stored = stored.get();
  AssetProcessor processor(config, std::move(tables));
  state::MemberRecord f1 = state::fixtures::Member("f1");
  f1.thumbnail = "thumbnails/f1-new.jpg";
  state::MemberRecord f3_rebuilt = f3;
  f3_rebuilt.thumbnail = "thumbnails/f3-new.jpg";
  state::MemberRecord f4 = state::fixtures::Member("f4");
  f4.thumbnail = "";

  processor.RemoveUnwritten(state::fixtures::Asset("/b.jpg", {f1, f2, f3_rebuilt, f4}));

  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("thumbnails"))) {
    left.insert(entry.path().filename());
  }
  // f1 is unknown to the catalog and f3-new.jpg differs from the stored f3-old.jpg, so both new
  // files go; f2's name equals the stored one and stays. The set sorts the names, so directory
  // order does not matter.
  EXPECT_THAT(left, ::testing::ElementsAre("f2-stored.jpg", "f3-old.jpg"));
}

TEST(ResolveSrcTest, Cases) {
  struct Case {
    std::map<std::string, std::string> roots;
    std::string path;
    std::string want;  // empty: the error naming the path
  };
  // A named root's first segment is replaced by its directory, while the anonymous root "" keeps
  // the whole path, with or without a leading slash.
  const std::vector<Case> cases = {
      {{{"Trips", "/Volumes/A/Trips"}}, "Trips/2020/x.jpg", "/Volumes/A/Trips/2020/x.jpg"},
      {{{"", "/Photos"}}, "2020/x.jpg", "/Photos/2020/x.jpg"},
      {{{"", "/Photos"}}, "/2020/x.jpg", "/Photos/2020/x.jpg"},
      {{{"Trips", "/T"}, {"Home", "/H"}}, "Home/a/b.jpg", "/H/a/b.jpg"},
      {{{"Trips", "/Volumes/A/Trips"}}, "Other/x.jpg", ""},
      {{{"Trips", "/T"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Config config;
    ProcessorTables tables;
    tables.roots = c.roots;
    AssetProcessor processor(config, std::move(tables));

    auto got = processor.ResolveSource(c.path);

    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "路径 \"" + c.path + "\" 不属于任何已配置的扫描根");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MemberProblemTest, Cases) {
  fx::TempDir dir;
  fx::WriteAll(dir.File("garbage"), std::string(100, 'q'));
  fx::WriteAll(dir.File("photo.jpg"), fixtures::JPEGBytes(8, 8));
  struct Case {
    std::string name;
    std::string file;
    int64_t size;
    std::string role;
    bool has_thumbnail;
    std::string thumb_error;
    std::string want;
  };
  // The size is taken from the argument, not the file: "garbage" holds 100 bytes yet counts as
  // empty when 0 is passed. A thumbnail or the liveVideo role rules out a problem first, and a
  // file that cannot be opened reports none.
  const std::vector<Case> cases = {
      {"has thumbnail", "garbage", 100, "still", true, "", ""},
      {"live video", "garbage", 0, "liveVideo", false, "", ""},
      {"empty", "garbage", 0, "still", false, "x", "empty"},
      {"cannot sniff", "none", 10, "still", false, "x", ""},
      {"unknown bytes", "garbage", 100, "still", false, "", "unreadable"},
      {"still that failed", "photo.jpg", 100, "still", false, "decode", "unreadable"},
      {"still without error", "photo.jpg", 100, "still", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemberProblem(dir.File(c.file), c.size, c.role, c.has_thumbnail, c.thumb_error),
              c.want);
  }
}

TEST(RootPathProtectionTest, Covers) {
  // Slashes around a root name are ignored, so "/B/" covers "B/x.jpg", but "Bx" is a different
  // segment.
  RootPathProtection named({"A", "/B/"});
  named.AddSkippedRoot("/B/");
  EXPECT_TRUE(named.Covers("B/x.jpg"));
  EXPECT_FALSE(named.Covers("A/x.jpg"));
  EXPECT_FALSE(named.Covers("Bx/x.jpg"));

  RootPathProtection anonymous({});
  EXPECT_FALSE(anonymous.Any());
  anonymous.AddSkippedRoot("");
  EXPECT_TRUE(anonymous.Any());
  EXPECT_TRUE(anonymous.Covers("x.jpg"));

  // Skipping the anonymous root covers only paths outside the named roots, so "A/x.jpg" still
  // belongs to A, which was not skipped.
  RootPathProtection mixed({"A"});
  mixed.AddSkippedRoot("");
  EXPECT_FALSE(mixed.Covers("A/x.jpg"));
  EXPECT_TRUE(mixed.Covers("other/x.jpg"));
}

}  // namespace
}  // namespace korvalin::pipeline
