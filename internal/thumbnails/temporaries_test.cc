/*
 * Checks which file names count as a thumbnail writer's leftovers, and that the removal deletes
 * exactly those. The first test feeds IsTemporaryName with names made by the writers' own helpers,
 * plus near misses written by hand. The others run RemoveTemporaries on a scratch folder and
 * compare what is left, including things that bear a temporary name without being regular files,
 * and a folder that does not exist.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/video.h"
#include "testing/temp_dir.h"

namespace korvalin::thumbnails {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
const std::string kDigest(64, 'e');

// A set, because directory order is not fixed.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The names are checked as the writers make them, so the two cannot drift
// apart.
TEST(TemporariesTest, EveryWriterTemporaryAndNoFinishedThumbnail) {
  korvalin::fixtures::ScopedTempDir dir("temporaries");
  auto placed = base::CreateTempSibling(dir.File(StillFilename(kID, kDigest)));
  ASSERT_TRUE(placed.has_value()) << placed.error().Message();
  ::close(placed->fd);
  // The temporary of a temporary: the still's own name already carries a random part, and the
  // sibling made for it has to be recognised too.
  auto placed_still = base::CreateTempSibling(dir.File(StillTempFilename(kID)));
  ASSERT_TRUE(placed_still.has_value()) << placed_still.error().Message();
  ::close(placed_still->fd);
  const std::string id(kID);
  struct Case {
    std::string name;
    bool temporary;
  };
  // The false cases near the end each lack one part. ".tmp" loses its leading dot and no longer
  // ends in ".tmp"; "..tmp" and ".x.tmp" have no dot left before a token; "NOTHEX" is not
  // lower-case hex. ".jpg.still" starts with a dot, so only the ".tmp" form is tried on it. In the
  // ".png.abc.still" name the token is valid, but the stem does not end in ".jpg".
  const Case kCases[] = {
      {StillTempFilename(kID), true},
      {id + ".jpg.still", true},  // made without a random source
      {base::PathBase(placed->path), true},
      {base::PathBase(placed_still->path), true},
      {base::PathBase(internal::TmpPathKeepingExtension(dir.File(VideoFilename(kID)))), true},
      {id + "-sdr-v2.4242.tmp.jpg", true},  // a process id in place of the random part
      {StillFilename(kID, kDigest), false},
      {VideoFilename(kID), false},
      {id + "-sdr-v1.jpg", false},
      {id + ".jpg", false},
      {"notes.txt", false},
      {".DS_Store", false},
      {".tmp", false},
      {"..tmp", false},
      {".x.tmp", false},
      {".x.NOTHEX.tmp", false},
      {".still", false},
      {"x.still", false},
      {".jpg.still", false},
      {id + ".png.abc.still", false},
      {".tmp.jpg", false},
      {"x.tmp.jpg", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    EXPECT_EQ(IsTemporaryName(c.name), c.temporary);
  }
}

TEST(TemporariesTest, RemovesOnlyTemporaryFiles) {
  korvalin::fixtures::ScopedTempDir dir("temporaries");
  const std::string id(kID);
  const std::vector<std::string> kept = {StillFilename(kID, kDigest), VideoFilename(kID),
                                         "notes.txt"};
  // One name for each form: hidden with ".tmp", ending in ".still", and ending in ".tmp.jpg".
  const std::vector<std::string> debris = {
      "." + id + ".jpg.0011223344556677.still.8899aabbccddeeff.tmp",
      id + ".jpg.0011223344556677.still",
      id + "-sdr-v2.0011223344556677.tmp.jpg",
  };
  for (const std::string& name : kept) ASSERT_TRUE(base::WriteFileAtomic(dir.File(name), "x"));
  for (const std::string& name : debris) ASSERT_TRUE(base::WriteFileAtomic(dir.File(name), "x"));
  // Only files go: a folder or a link that happens to bear such a name stays.
  const std::string folder = id + ".jpg.1111111111111111.still";
  const std::string link = id + "-sdr-v2.2222222222222222.tmp.jpg";
  fs::create_directory(dir.File(folder));
  // The link leads to a regular file, so a check that followed it would take it for one and delete
  // the link.
  fs::create_symlink(dir.File("notes.txt"), dir.File(link));

  auto removed = RemoveTemporaries(dir.Path());

  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  // The three debris files; the skipped folder and link are not counted.
  EXPECT_EQ(*removed, 3);
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert({folder, link});
  EXPECT_EQ(Names(dir.Path()), want);
  // The folder and the link still match by name, yet a second run has nothing to remove and
  // reports 0 rather than an error.
  auto again = RemoveTemporaries(dir.Path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
}

TEST(TemporariesTest, MissingDirectoryHoldsNone) {
  korvalin::fixtures::ScopedTempDir dir("temporaries");

  // The scratch folder is there but this subfolder was never made. That counts as nothing to
  // remove, and the call must not create it.
  auto removed = RemoveTemporaries(dir.File("thumbnails"));

  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(*removed, 0);
  EXPECT_FALSE(fs::exists(dir.File("thumbnails")));
}

}  // namespace
}  // namespace korvalin::thumbnails
