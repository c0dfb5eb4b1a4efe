/*
 * Checks how movie bytes, movie files and whole assets are given the reason they cannot be shown.
 * Hand-built box trees are classified from memory through ClassifyBytes, tables of member
 * observations go straight to AssetIssue, and the last group runs ffmpeg and classifies the
 * resulting files by path. Those file tests share a fixture that makes, writes and measures files,
 * and FindTopBox tells them where to cut. The size is an argument separate from the bytes, so some
 * tests pass one that deliberately disagrees with the data. The ffmpeg tests fail where that
 * program cannot run.
 */
#include "internal/display/display.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/display/test_boxes.h"
#include "testing/temp_dir.h"

namespace korvalin::display {
namespace {

using namespace testboxes;
using namespace std::literals;

// Passes the true length as the size, so a fault found here comes from the box sizes and not from
// a wrong file size.
Issue ClassifyBytes(std::string_view bytes) {
  MemoryReader reader(bytes);
  return ClassifyContainer(reader, static_cast<int64_t>(bytes.size()));
}

TEST(ClassifyContainerTest, BoxTrees) {
  std::string deep = Hdlr("vide");
  // Each round wraps the last result in one more trak. The walk stops descending at depth 16, so
  // it never reaches the vide handler under 100 levels and the case ends as unreadable, although
  // the movie box itself counts.
  for (int i = 0; i < 100; ++i) deep = Box("trak", deep);

  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view want;
  };
  // Some rows turn on small offsets. The short hdlr box starts at 36 and ends the file at 52, just
  // where its handler type would be read, so the read fails and marks nothing: unreadable, not
  // incomplete. A 64-bit size of 15 is one below its 16-byte header. In the broken track, tkhd
  // claims 9999 bytes, so the vide handler behind it is never reached and the next track leaves
  // sound alone. A movie box inside a trak does not count, because the outer walk takes over the
  // inner tracks but not the inner movie flag.
  const Case kCases[] = {
      {"no bytes", "", kEmpty},
      {"video and sound", Concat({Ftyp(), Movie({Track("vide"), Track("soun")}), MediaData(64)}),
       kNoIssue},
      {"picture handler", Concat({Ftyp(), Movie({Track("pict")})}), kNoIssue},
      {"movie box last", Concat({Ftyp(), MediaData(64), Movie({Track("vide")})}), kNoIssue},
      {"sound only", Concat({Ftyp(), Movie({Track("soun")}), MediaData(64)}), kAudioOnly},
      {"movie without tracks", Concat({Ftyp(), Movie({}), MediaData(64)}), kUnreadable},
      {"other handlers only", Concat({Ftyp(), Movie({Track("text"), Track("meta")})}), kUnreadable},
      {"no movie box", Concat({Ftyp(), MediaData(64)}), kIncomplete},
      {"garbage", "this is not a movie file, only some text", kIncomplete},
      {"fewer than 8 bytes", "\0\0\0\x08"s, kIncomplete},
      {"media data claims more than the file",
       Concat({Ftyp(), Movie({Track("vide")}), BoxClaiming("mdat", 4096, "short")}), kIncomplete},
      {"movie box cut off", Concat({Ftyp(), Movie({Track("vide")})}).substr(0, 100), kIncomplete},
      {"size below its header", Concat({Ftyp(), Movie({Track("vide")}), BoxClaiming("free", 4)}),
       kIncomplete},
      {"largest 32-bit size", Concat({Movie({Track("vide")}), BoxClaiming("free", 0xffffffff)}),
       kIncomplete},
      {"64-bit size below its header",
       Concat({Movie({Track("vide")}), BigEndian32(1), "mdat", BigEndian64(15)}), kIncomplete},
      {"largest 64-bit size",
       Concat({Movie({Track("vide")}), BigEndian32(1), "mdat", BigEndian64(~0ull)}), kIncomplete},
      {"64-bit size cut off", Concat({Movie({Track("vide")}), BigEndian32(1), "mdat", "\0\0"sv}),
       kIncomplete},
      {"64-bit media data", Concat({Ftyp(), Movie({Track("vide")}), LargeBox("mdat", "abc")}),
       kNoIssue},
      {"64-bit movie box", Concat({Ftyp(), LargeBox("moov", Track("soun"))}), kAudioOnly},
      {"last box runs to the end", Concat({Ftyp(), Movie({Track("vide")}), BoxClaiming("mdat", 0)}),
       kNoIssue},
      {"movie box runs to the end", Concat({Ftyp(), BoxClaiming("moov", 0, Track("soun"))}),
       kAudioOnly},
      {"trailing bytes below a header", Concat({Ftyp(), Movie({Track("vide")}), "\0\0\0"sv}),
       kNoIssue},
      {"handler directly in the movie box", Concat({Ftyp(), Box("moov", Hdlr("soun"))}),
       kAudioOnly},
      {"handler in a skipped box",
       Concat({Ftyp(), Box("moov", Box("udta", Box("meta", Hdlr("vide"))))}), kUnreadable},
      {"handler too short to read", Concat({Ftyp(), Box("moov", Box("hdlr", "12345678"))}),
       kUnreadable},
      {"fault inside a track ends only that track",
       Concat({Ftyp(), Movie({Box("trak", Concat({BoxClaiming("tkhd", 9999), Hdlr("vide")})),
                              Track("soun")})}),
       kAudioOnly},
      {"fault inside the movie box keeps it",
       Concat({Ftyp(), Box("moov", Concat({Track("vide"), BoxClaiming("junk", 2)}))}), kNoIssue},
      {"track outside the movie box still counts", Concat({Ftyp(), Track("vide"), Movie({})}),
       kNoIssue},
      {"movie box nested in a track is no movie", Concat({Ftyp(), Box("trak", Movie({}))}),
       kIncomplete},
      {"hostile nesting", Concat({Ftyp(), Box("moov", deep)}), kUnreadable},
  };
  for (const Case& c : kCases) {
    // Adds the row's name to a failure message, since all rows share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyBytes(c.bytes), c.want);
  }
}

// The structure breaks after the tracks were found: the tracks stay but the
// file is still incomplete, since its movie box can no longer be trusted.
TEST(ClassifyContainerTest, CutInsideMediaDataIsIncomplete) {
  const std::string bytes = Concat({Ftyp(), Movie({Track("vide")}), MediaData(1000)});

  // The media box is 8 header bytes plus 1000 of payload, so the largest cut leaves exactly its
  // header: 364 bytes, with the box at 356 claiming 1008 where 8 remain. Cutting a few bytes more
  // would leave less than a header, which the walk accepts as trailing bytes, and the expected
  // result would no longer hold.
  for (size_t cut : {bytes.size() - 1, bytes.size() - 500, bytes.size() - 1000}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ClassifyBytes(bytes.substr(0, cut)), kIncomplete);
  }
}

TEST(ClassifyContainerTest, SizeBelowOneIsEmpty) {
  const std::string bytes = Concat({Ftyp(), Movie({Track("vide")})});
  // The reader holds a complete movie, so an empty result can come from the size argument alone.
  MemoryReader reader(bytes);

  EXPECT_EQ(ClassifyContainer(reader, 0), kEmpty);
  EXPECT_EQ(ClassifyContainer(reader, -5), kEmpty);
}

// Counts the reads, to show the walk touches only box headers and handler
// types, never media data.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(std::string_view bytes) : inner_(bytes) {}
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    // Counted before the read is tried, so requests that fail add to the total too.
    bytes_read += out.size();
    return inner_.ReadAt(offset, out);
  }
  size_t bytes_read = 0;

 private:
  // Holds a view, not a copy: the bytes given to the constructor must outlive this reader.
  MemoryReader inner_;
};

TEST(ClassifyContainerTest, ReadsHeadersOnly) {
  const std::string bytes =
      Concat({Ftyp(), Movie({Track("vide"), Track("soun")}), MediaData(1 << 20)});
  CountingReader reader(bytes);

  EXPECT_EQ(ClassifyContainer(reader, static_cast<int64_t>(bytes.size())), kNoIssue);

  // The walk asks for 152 bytes here: 24 for three top-level headers, 24 for the three boxes in
  // the movie, and 52 per track, made of six headers and a 4-byte handler type. Reading any real
  // share of the 1 MiB payload would break the limit.
  EXPECT_LT(reader.bytes_read, 200u);
}

TEST(AssetIssueTest, Rules) {
  const Issue none(kNoIssue);
  struct Case {
    std::string_view name;
    std::vector<MemberObservation> members;
    std::string_view want;
  };
  // The rows pin the order of the rules: a cover settles the matter first, then all members being
  // empty, then the first usable problem. In the row with an unreadable member of size 0 and a
  // 10-byte member without a problem, not all are empty and the only problem sits on an empty
  // member, so the asset has no issue.
  const Case kCases[] = {
      {"no members", {}, kNoIssue},
      {"live photo whose still has a cover",
       {{.size = 3'000'000, .has_cover = true}, {.size = 5'000'000, .problem = Issue(kIncomplete)}},
       kNoIssue},
      {"a cover wins over empty members",
       {{.size = 0, .problem = Issue(kEmpty)}, {.size = 0, .has_cover = true}},
       kNoIssue},
      {"every member empty",
       {{.size = 0, .problem = Issue(kEmpty)}, {.size = 0, .problem = Issue(kEmpty)}},
       kEmpty},
      {"negative sizes count as empty", {{.size = -1}}, kEmpty},
      {"empty still, audio-only video",
       {{.size = 0, .problem = Issue(kEmpty)}, {.size = 10'000'000, .problem = Issue(kAudioOnly)}},
       kAudioOnly},
      {"first real problem in member order",
       {{.size = 10, .problem = none},
        {.size = 10, .problem = Issue(kUnreadable)},
        {.size = 10, .problem = Issue(kIncomplete)}},
       kUnreadable},
      {"an empty problem on a non-empty member is skipped",
       {{.size = 10, .problem = Issue(kEmpty)}, {.size = 10, .problem = Issue(kIncomplete)}},
       kIncomplete},
      {"a problem on an empty member is skipped",
       {{.size = 0, .problem = Issue(kUnreadable)}, {.size = 10}},
       kNoIssue},
      {"no problems", {{.size = 10}, {.size = 20}}, kNoIssue},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AssetIssue(c.members), c.want);
  }
}

// Real movie files made by ffmpeg, classified through the file path.
class ClassifyContainerFileTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.File(name); }

  // Runs ffmpeg with tiny lavfi sources; returns the output path.
  std::string Ffmpeg(std::string_view name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = Path(name);
    // The output path goes last because ffmpeg applies the options before a file name to that
    // file.
    argv.push_back(out);
    base::ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = std::chrono::seconds(60);
    auto result = base::RunProcess(options);
    // Both branches record a failure without stopping, so the path is returned even when no file
    // was made; a later SizeOf on it would throw.
    if (!result) {
      ADD_FAILURE() << result.error().Message();
    } else {
      EXPECT_TRUE(result->Ok()) << result->err;
    }
    return out;
  }

  std::string VideoWithSound(std::string_view name, bool movie_first) {
    std::vector<std::string> args = {"-f",       "lavfi", "-i",   "testsrc=d=1:s=64x48:r=10",
                                     "-f",       "lavfi", "-i",   "sine=d=1",
                                     "-c:v",     "mpeg4", "-c:a", "aac",
                                     "-shortest"};
    // With faststart the movie box is moved ahead of the media data; by default ffmpeg writes it
    // at the end. The cut tests depend on this order.
    if (movie_first) args.insert(args.end(), {"-movflags", "+faststart"});
    return Ffmpeg(name, args);
  }

  std::string Write(std::string_view name, std::string_view bytes) {
    std::string path = Path(name);
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // a caller measures the size.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static int64_t SizeOf(const std::string& path) {
    return static_cast<int64_t>(std::filesystem::file_size(path));
  }

  // Measures the file as it is now. Tests that need a stale or invented size call
  // ClassifyContainerFile directly.
  static Issue ClassifyPath(const std::string& path) {
    return ClassifyContainerFile(path, SizeOf(path));
  }

  korvalin::fixtures::ScopedTempDir dir_{"display"};
};

// The offset is that of the box's header, and the size includes the header, so offset plus size is
// where the next box starts.
struct TopBox {
  std::string type;
  uint64_t offset;
  uint64_t size;
};

// The top-level boxes of a well-formed file with 32-bit sizes, so a test can
// cut the file inside a chosen box.
std::optional<TopBox> FindTopBox(const std::string& bytes, std::string_view type) {
  uint64_t offset = 0;
  while (offset + 8 <= bytes.size()) {
    uint64_t size = 0;
    // Bytes 00 00 00 1c give 28. The cast to uint8_t matters where char is signed: a byte of 0x80
    // or more would otherwise widen to a negative value and set all the higher bits.
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<uint8_t>(bytes[offset + i]);
    std::string box_type = bytes.substr(offset + 4, 4);
    if (box_type == type) return TopBox{box_type, offset, size};
    // A size of 0 would keep the loop at the same offset for good, and 1 announces a 64-bit size
    // that is not decoded here, so the search gives up.
    if (size < 8) return std::nullopt;
    offset += size;
  }
  return std::nullopt;
}

TEST_F(ClassifyContainerFileTest, MoviesMadeByFfmpeg) {
  // One file per outcome: picture with sound, picture alone, and sound alone.
  const std::string mp4 = VideoWithSound("a.mp4", false);
  const std::string mov =
      Ffmpeg("b.mov", {"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10", "-c:v", "mpeg4"});
  const std::string m4a = Ffmpeg("c.m4a", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});

  EXPECT_EQ(ClassifyPath(mp4), kNoIssue);
  EXPECT_EQ(ClassifyPath(mov), kNoIssue);
  EXPECT_EQ(ClassifyPath(m4a), kAudioOnly);
}

TEST_F(ClassifyContainerFileTest, CutInsideMediaDataAfterTheMovieBox) {
  auto bytes = base::ReadFile(VideoWithSound("full.mp4", true));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto movie = FindTopBox(*bytes, "moov");
  auto media = FindTopBox(*bytes, "mdat");
  ASSERT_TRUE(movie && media);
  // If the media data came first, the cut would drop the movie box as well, and the result would
  // be incomplete for a different reason than the one tested.
  ASSERT_LT(movie->offset, media->offset);

  const std::string cut =
      Write("cut.mp4", std::string_view(*bytes).substr(0, media->offset + media->size / 2));

  // The uncut copy is the control: it shows that the cut alone makes the other file incomplete.
  EXPECT_EQ(ClassifyPath(Write("whole.mp4", *bytes)), kNoIssue);
  EXPECT_EQ(ClassifyPath(cut), kIncomplete);
}

TEST_F(ClassifyContainerFileTest, CutInsideTheMovieBox) {
  auto bytes = base::ReadFile(VideoWithSound("full.mp4", false));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto movie = FindTopBox(*bytes, "moov");
  ASSERT_TRUE(movie);

  // Keeps the movie box's header but half its content, so the size it claims exceeds what remains
  // and the top-level walk faults before descending.
  const std::string cut =
      Write("cut.mp4", std::string_view(*bytes).substr(0, movie->offset + movie->size / 2));

  EXPECT_EQ(ClassifyPath(cut), kIncomplete);
}

TEST_F(ClassifyContainerFileTest, FileShorterThanTheWalkSaw) {
  // The movie box comes last, so the walk reaches past the new end.
  const std::string mp4 = VideoWithSound("a.mp4", false);
  // Must be taken before truncating. Box sizes are checked against this old size and still fit, so
  // it is a read past the new end that fails. The movie box's header has to lie in the removed
  // half: were it still readable, a failure further in would end just the inner walk.
  const int64_t size = SizeOf(mp4);
  ASSERT_EQ(truncate(mp4.c_str(), size / 2), 0);

  EXPECT_EQ(ClassifyContainerFile(mp4, size), kIncomplete);
}

TEST_F(ClassifyContainerFileTest, EmptyGarbageMissingAndOdd) {
  const std::string empty = Write("empty.mp4", "");
  // Four of these bytes read as a box size of 0xa7a7a7a7, far above the 4096 available, so the
  // first header already faults.
  const std::string garbage = Write("garbage.mp4", std::string(4096, '\xa7'));
  const std::string fifo = Path("fifo.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(ClassifyContainerFile(empty, 0), kEmpty);
  // A size of 0 is "empty" without opening anything.
  EXPECT_EQ(ClassifyContainerFile(Path("missing.mp4"), 0), kEmpty);
  EXPECT_EQ(ClassifyContainerFile(Path("missing.mp4"), -1), kEmpty);
  // A file that cannot be opened has no issue of its own.
  EXPECT_EQ(ClassifyContainerFile(Path("missing.mp4"), 100), kNoIssue);
  EXPECT_EQ(ClassifyPath(garbage), kIncomplete);
  // Neither blocks on a FIFO nor reads it as a movie.
  EXPECT_EQ(ClassifyContainerFile(fifo, 100), kIncomplete);
  // On Linux a directory opens read-only but pread on it fails, and pread on a FIFO fails as well,
  // so both end as a fault at the first header.
  EXPECT_EQ(ClassifyContainerFile(dir_.Path(), 100), kIncomplete);
}

}  // namespace
}  // namespace korvalin::display
