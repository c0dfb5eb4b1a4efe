/*
 * Checks covers and durations on real clips, and the argument builders, parsers and naming rules
 * on plain strings. The VideoTest suite encodes its clips once into a shared directory, and each
 * test has an output directory of its own. A default VideoExtractor goes through the media bridge
 * first, while one with run set to RealRun takes the ffmpeg path, so tests can compare the two
 * results pixel by pixel or by their means. The clips need ffmpeg with libx264 and libx265 as well
 * as exiftool; some tests swap in shell scripts or an empty PATH to force failures.
 */
#include "internal/thumbnails/video.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/process.h"
#include "internal/thumbnails/systemavfoundation/avfoundation.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"

namespace korvalin::thumbnails {
namespace {

using fixtures::DecodeJPEGFile;
using fixtures::ReadAll;
using fixtures::RunTool;
using fixtures::TempDir;
using fixtures::WriteAll;

// Videos made once for the whole suite with the ffmpeg program.
class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string lavfi = "testsrc2=size=";
    // RunTool reports failure as text starting with "FAILED", not as an error, so the output is
    // searched for it. ASSERT_EQ needs a function that returns void, which this lambda does.
    auto make = [](std::vector<std::string> args) {
      std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
      argv.insert(argv.end(), args.begin(), args.end());
      const std::string out = RunTool(argv);
      ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
    };
    // Larger than the 384 edge the tests ask for, one second long, and dated 12:30 UTC for the
    // capture date check.
    make({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=10", "-t", "1", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-metadata",
          "creation_time=2023-07-01T12:30:00Z", File("h264.mp4")});
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "1", "-c:v", "libx265",
          "-preset", "ultrafast", "-tag:v", "hvc1", "-x265-params", "log-level=none",
          File("hevc.mov")});
    // Both edges are below 384, which separates the bridge, which leaves the size alone, from the
    // ffmpeg filter, which enlarges. It is also made without a creation date.
    make({"-f", "lavfi", "-i", "testsrc2=size=200x100:rate=10", "-t", "1", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", File("small.mp4")});
    // Stored as 320x180; with the rotation added below it must show as 180x320.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "1", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", File("rotated.mp4")});
    // A display matrix that turns the picture 90 degrees clockwise.
    const std::string rotated =
        RunTool({"exiftool", "-q", "-overwrite_original", "-Rotation=90", File("rotated.mp4")});
    ASSERT_EQ(rotated.find("FAILED"), std::string::npos) << rotated;
    // Ten-bit BT.2020 video tagged as HLG, which is what leads Extract to the tone-mapping filter.
    // hue=s=0 removes the colour, leaving brightness to compare.
    make({"-f",
          "lavfi",
          "-i",
          "testsrc2=size=320x180:rate=10",
          "-vf",
          "hue=s=0",
          "-t",
          "1",
          "-c:v",
          "libx265",
          "-preset",
          "ultrafast",
          "-pix_fmt",
          "yuv420p10le",
          "-x265-params",
          "log-level=none",
          "-color_primaries",
          "bt2020",
          "-color_trc",
          "arib-std-b67",
          "-colorspace",
          "bt2020nc",
          "-tag:v",
          "hvc1",
          File("hlg.mov")});
    // Has a duration but no picture, so the bridge and ffmpeg both fail to make a cover from it.
    make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", File("audio.mp4")});
    // Without use_metadata_tags ffmpeg would not write this custom key. The time is 12:30 at
    // +0800, thus 04:30 UTC.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "1", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-metadata",
          "com.apple.quicktime.creationdate=2023-07-01T12:30:00+0800", "-movflags",
          "use_metadata_tags", File("dated.mov")});
    // ffmpeg writes the MP4 index at the end unless told otherwise, so the first half has media
    // data but nothing to locate it by.
    const std::string whole = ReadAll(File("small.mp4"));
    WriteAll(File("truncated.mp4"), whole.substr(0, whole.size() / 2));
    // A playlist dressed as a video: it must never make us open what it names.
    WriteAll(File("playlist.mp4"), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                       File("h264.mp4") + "\n#EXT-X-ENDLIST\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(std::string_view name) { return dir_->File(name); }

  // GoogleTest builds a new fixture object per test, so outputs of one test are not seen by
  // another.
  TempDir out_;

 private:
  static TempDir* dir_;
};
TempDir* VideoTest::dir_ = nullptr;

// Runs programs for real, but counts as a replacement, so the bridge is
// skipped and the ffmpeg path is taken.
base::Result<void> RealRun(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  base::ProcessResult result = TRY(base::RunProcess(options));
  if (!result.Ok()) return std::unexpected(*result.error);
  return {};
}

// Sets PATH to a directory without ffmpeg and ffprobe while alive.
class PathWithoutFFmpeg {
 public:
  // Copies the old value before the body calls setenv, which may invalidate the pointer getenv
  // returned.
  explicit PathWithoutFFmpeg(const std::string& dir) : old_(getenv("PATH")) {
    setenv("PATH", dir.c_str(), 1);
  }
  // As a destructor this also runs when an ASSERT leaves the test early, so later tests find
  // ffmpeg again.
  ~PathWithoutFFmpeg() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(VideoTest, BridgeCoversAreScaledUprightAndNeverEnlarged) {
  struct Case {
    std::string name;
    int want_width;
    int want_height;
  };
  // Only h264.mp4 exceeds 384: 1080 * 384 / 1920 = 216. The others keep their size, rotated.mp4
  // after its turn.
  const Case kCases[] = {
      {"h264.mp4", 384, 216},  {"hevc.mov", 320, 180}, {"rotated.mp4", 180, 320},
      {"small.mp4", 200, 100}, {"hlg.mov", 320, 180},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cover = out_.File("covers/" + VideoFilename("abc"));

    auto made = VideoExtractor{}.Extract(File(c.name), cover, 384);

    ASSERT_TRUE(made.has_value()) << made.error().Message();
    fixtures::Rgb image = DecodeJPEGFile(cover);
    EXPECT_EQ(image.width, c.want_width);
    EXPECT_EQ(image.height, c.want_height);
  }
}

TEST_F(VideoTest, RotatedCoverIsUpright) {
  auto upright = systemavfoundation::ExtractFirstFrame(File("rotated.mp4"), 0);
  auto plain = systemavfoundation::ExtractFirstFrame(File("small.mp4"), 0);

  ASSERT_TRUE(upright.has_value()) << upright.error().Message();
  EXPECT_EQ(upright->width, 180);
  EXPECT_EQ(upright->height, 320);
  // ffmpeg, which applies the same matrix, sees the same picture.
  VideoExtractor ffmpeg{.run = RealRun};
  // 320 is the frame's own longer edge, so ffmpeg does not resize and the pixels line up one to
  // one.
  ASSERT_TRUE(ffmpeg.Extract(File("rotated.mp4"), out_.File("r.jpg"), 320).has_value());
  fixtures::Rgb reference = DecodeJPEGFile(out_.File("r.jpg"));
  ASSERT_EQ(reference.width, 180);
  double difference = 0;
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 180; ++x) {
      // Compares channel 0 alone. Rows are found by bytes_per_row, since a bitmap row may be
      // padded beyond width * 4; DecodeJPEGFile packs three bytes per pixel.
      difference +=
          std::abs(upright->pixels[upright->bytes_per_row * y + x * 4] - reference.At(x, y)[0]);
    }
  }
  EXPECT_LT(difference / (180 * 320), 12);
  ASSERT_TRUE(plain.has_value());
}

TEST_F(VideoTest, HdrFramesAreToneMappedLikeTheFFmpegChain) {
  auto frame = systemavfoundation::ExtractFirstFrame(File("hlg.mov"), 0);
  VideoExtractor ffmpeg{.run = RealRun};
  // The bridge frame comes back unscaled, and 320 makes ffmpeg keep that size too. Extract falls
  // back to a plain scale when zscale is missing, so this comparison needs an ffmpeg that has it.
  auto made = ffmpeg.Extract(File("hlg.mov"), out_.File("hlg.jpg"), 320);

  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  fixtures::Rgb reference = DecodeJPEGFile(out_.File("hlg.jpg"));
  ASSERT_EQ(reference.width, frame->width);
  ASSERT_EQ(reference.height, frame->height);
  // Same curve, same primaries: the mean of each channel agrees closely.
  for (int c = 0; c < 3; ++c) {
    // Averages per channel tolerate small local differences from compression and rounding but
    // still show a different curve or a colour cast.
    double ours = 0, theirs = 0;
    for (int y = 0; y < frame->height; ++y) {
      for (int x = 0; x < frame->width; ++x) {
        ours += frame->pixels[frame->bytes_per_row * y + x * 4 + c];
        theirs += reference.At(x, y)[c];
      }
    }
    const double n = static_cast<double>(frame->width) * frame->height;
    EXPECT_NEAR(ours / n, theirs / n, 12) << "channel " << c;
  }
}

TEST_F(VideoTest, SeekPastTheEndFallsBackToTheStart) {
  // The clip lasts one second. On the ffmpeg path such a seek writes no frame, so the cover has to
  // come from the bridge.
  VideoExtractor extractor{.seek_seconds = 100};

  auto made = extractor.Extract(File("small.mp4"), out_.File("c.jpg"), 384);

  ASSERT_TRUE(made.has_value()) << made.error().Message();
}

TEST_F(VideoTest, FFmpegPathEnlargesAndWritesOnlyTheDestination) {
  VideoExtractor extractor{.run = RealRun};

  // The directory d is new, so Extract has to create it, and the entry count below covers just
  // this call.
  auto made = extractor.Extract(File("small.mp4"), out_.File("d/cover.jpg"), 384);

  ASSERT_TRUE(made.has_value()) << made.error().Message();
  fixtures::Rgb image = DecodeJPEGFile(out_.File("d/cover.jpg"));
  // Width is the longer edge: 100 * 384 / 200 = 192. The bridge would keep 200x100.
  EXPECT_EQ(image.width, 384);
  EXPECT_EQ(image.height, 192);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.File("d")), {}), 1);
}

TEST_F(VideoTest, HdrOnTheFFmpegPathTriesToneMappingThenPlainScale) {
  std::vector<std::string> filters;
  VideoExtractor extractor{
      .run =
          [&](const std::string& program, const std::vector<std::string>& args) {
            // FFmpegArgs puts the filter right after -vf, so vf + 1 is valid.
            auto vf = std::find(args.begin(), args.end(), "-vf");
            filters.push_back(*(vf + 1));
            // An ffmpeg built without zscale.
            if (filters.back().find("zscale") != std::string::npos) {
              return base::Result<void>(base::Fail("exit status 1: No such filter: 'zscale'"));
            }
            return RealRun(program, args);
          },
  };

  auto made = extractor.Extract(File("hlg.mov"), out_.File("hdr.jpg"), 384);

  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // One entry per attempt; the transfer comes from the real ffprobe, since color_transfer is not
  // replaced.
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0], internal::VideoCoverFilter(384));
  EXPECT_EQ(filters[1], internal::VideoScaleFilter(384));
  EXPECT_EQ(DecodeJPEGFile(out_.File("hdr.jpg")).width, 384);
}

TEST_F(VideoTest, UnusableVideosFailOnBothPaths) {
  // Each file fails in the bridge first and then in ffmpeg; the message checked below is built
  // only after the ffmpeg attempts.
  for (const char* name : {"audio.mp4", "truncated.mp4", "playlist.mp4"}) {
    SCOPED_TRACE(name);
    const std::string cover = out_.File("x.jpg");
    WriteAll(cover, "previous");

    auto made = VideoExtractor{}.Extract(File(name), cover, 384);

    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(base::Is(made.error(), ErrDecodeSource)) << made.error().Message();
    EXPECT_TRUE(made.error().Message().starts_with("thumbnails: decode source: 抽帧失败: "))
        << made.error().Message();
    EXPECT_EQ(ReadAll(cover), "previous");
  }
}

TEST_F(VideoTest, PlaylistIsRefusedByEveryReader) {
  EXPECT_FALSE(systemavfoundation::ExtractFirstFrame(File("playlist.mp4"), 0).has_value());
  EXPECT_FALSE(systemavfoundation::DurationMillis(File("playlist.mp4")).has_value());
  VideoProber ffprobe_only{.native = [](const std::string&) { return std::optional<int64_t>(); }};
  EXPECT_FALSE(ffprobe_only.DurationMillis(File("playlist.mp4")).has_value());
  // The same playlist is readable when not disguised, so the refusal is the
  // whitelist's doing.
  const std::string out = RunTool({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                   "-of", "default=nw=1:nk=1", File("playlist.mp4")});
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
}

TEST_F(VideoTest, MissingFFmpeg) {
  TempDir empty;
  // Stays in force until the test ends, so the bridge calls at the bottom also run without the
  // programs.
  PathWithoutFFmpeg path(empty.Path());

  // audio.mp4 makes the bridge fail, so the lookup of ffmpeg is reached. h264.mp4 would succeed
  // without it.
  auto made = VideoExtractor{}.Extract(File("audio.mp4"), out_.File("c.jpg"), 384);
  const bool available = VideoExtractor{.run = RealRun}.Available();
  auto duration = VideoProber{.native = [](const std::string&) {
                    return std::optional<int64_t>();
                  }}.DurationMillis(File("h264.mp4"));

  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(base::Is(made.error(), ErrFFmpegMissing));
  EXPECT_EQ(made.error().Message(),
            "thumbnails: 未找到 ffmpeg（无法抽取视频封面）: exec: \"ffmpeg\": executable file not "
            "found in $PATH");
  EXPECT_FALSE(available);
  EXPECT_TRUE(VideoExtractor{}.Available());
  EXPECT_FALSE(duration.has_value());
  // The bridge needs no program.
  EXPECT_TRUE(VideoExtractor{}.Extract(File("h264.mp4"), out_.File("ok.jpg"), 384).has_value());
  EXPECT_TRUE(VideoProber{}.DurationMillis(File("h264.mp4")).has_value());
}

TEST_F(VideoTest, FailingFFmpegOutputIsCut) {
  const std::string fake = out_.File("fake-ffmpeg");
  // The script writes 1000 bytes of x to standard output and exits 1, so the cut to 300 is visible
  // in the message.
  WriteAll(fake, "#!/bin/sh\nhead -c 1000 /dev/zero | tr '\\0' x\nexit 1\n");
  ::chmod(fake.c_str(), 0755);

  auto made = VideoExtractor{.binary = fake}.Extract(File("audio.mp4"), out_.File("c.jpg"), 384);

  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(),
            "thumbnails: decode source: 抽帧失败: exit status 1: " + std::string(300, 'x') + "…");
}

TEST_F(VideoTest, CancelledScanKillsTheChild) {
  const std::string fake = out_.File("slow-ffmpeg");
  // exec replaces the shell, so sleep is the child itself and not a grandchild.
  WriteAll(fake, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(fake.c_str(), 0755);
  base::CancelSource cancel;
  // Cancelled before Extract starts. If the token were ignored, the script would run until
  // kFFmpegTimeout, 120 seconds.
  cancel.Cancel();

  auto made = VideoExtractor{.binary = fake, .cancel = cancel.Token()}.Extract(
      File("audio.mp4"), out_.File("c.jpg"), 384);

  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(base::Is(made.error(), ErrDecodeSource));
}

TEST_F(VideoTest, DurationsAndDates) {
  EXPECT_EQ(VideoProber{}.DurationMillis(File("h264.mp4")), 1000);
  EXPECT_TRUE(VideoProber{}.DurationMillis(File("audio.mp4")).has_value());
  EXPECT_FALSE(VideoProber{}.DurationMillis(File("truncated.mp4")).has_value());
  EXPECT_FALSE(VideoProber{}.DurationMillis("").has_value());
  // ffprobe as the fallback reads the same duration.
  VideoProber ffprobe_only{.native = [](const std::string&) { return std::optional<int64_t>(); }};
  EXPECT_EQ(ffprobe_only.DurationMillis(File("h264.mp4")), 1000);

  // The clip's creation_time, 12:30 UTC, in Unix seconds. dated.mov below has the same clock time
  // at +0800, so it lies 8 * 3600 = 28800 seconds earlier.
  EXPECT_EQ(systemavfoundation::CaptureDate(File("h264.mp4")), 1688214600);
  EXPECT_EQ(systemavfoundation::CaptureDate(File("dated.mov")), 1688214600 - 8 * 3600);
  EXPECT_FALSE(systemavfoundation::CaptureDate(File("small.mp4")).has_value());
  EXPECT_FALSE(systemavfoundation::CaptureDate("").has_value());
}

TEST(VideoPartsTest, Arguments) {
  const std::vector<std::string> plain = internal::FFmpegArgs("/v/a.mov", "/t/a.tmp.jpg", 0, "F");
  // The order is part of the contract: the whitelists must precede -i, and the filter and quality
  // options must precede the output. A seek of 0 leaves out -ss.
  const std::vector<std::string> want = {"-v",
                                         "error",
                                         "-y",
                                         "-protocol_whitelist",
                                         "file",
                                         "-format_whitelist",
                                         "mov,mp4,m4a,3gp,3g2,mj2",
                                         "-i",
                                         "file:/v/a.mov",
                                         "-frames:v",
                                         "1",
                                         "-vf",
                                         "F",
                                         "-an",
                                         "-q:v",
                                         "3",
                                         "file:/t/a.tmp.jpg"};
  EXPECT_EQ(plain, want);
  const auto seek = internal::FFmpegArgs("/v/a.mov", "/t/a.tmp.jpg", 2.5, "F");
  ASSERT_GE(seek.size(), 5u);
  EXPECT_EQ(seek[3], "-ss");
  EXPECT_EQ(seek[4], "2.5");
  // Both values pass through PlainDecimal: 0.1 prints without binary noise and 1e-7 without an
  // exponent.
  EXPECT_EQ(internal::FFmpegArgs("/a", "/b", 0.1, "F")[4], "0.1");
  EXPECT_EQ(internal::FFmpegArgs("/a", "/b", 1e-7, "F")[4], "0.0000001");

  EXPECT_EQ(internal::VideoScaleFilter(384), "scale='if(gt(iw,ih),384,-2)':'if(gt(iw,ih),-2,384)'");
  EXPECT_EQ(internal::VideoCoverFilter(384),
            "scale='if(gt(iw,ih),384,-2)':'if(gt(iw,ih),-2,384)',zscale=t=linear:npl=100,"
            "format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:"
            "r=tv,format=yuv420p");
  EXPECT_EQ(internal::CoverFilters(false, 10).size(), 1u);
  EXPECT_EQ(internal::CoverFilters(true, 10).size(), 2u);
  EXPECT_EQ(
      internal::FFprobeArgs("/v/a.mp4"),
      (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                "default=nw=1:nk=1", "-protocol_whitelist", "file",
                                "-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", "file:/v/a.mp4"}));
}

TEST(VideoPartsTest, Parsers) {
  struct Duration {
    std::string output;
    std::optional<int64_t> want;
  };
  // 12.3456 s is 12345.6 ms and rounds to 12346; 1.0005 s sits at the half and goes up to 1001.
  // Zero and negative lengths count as unknown, like text that is no number.
  const Duration kDurations[] = {
      {"12.3456\n", 12346}, {"N/A\n", std::nullopt}, {"0.000000\n", std::nullopt},
      {"", std::nullopt},   {"abc", std::nullopt},   {" 1.0005 ", 1001},
      {"-3", std::nullopt},
  };
  for (const Duration& d : kDurations) {
    SCOPED_TRACE(d.output);
    EXPECT_EQ(internal::ParseFFprobeDurationMillis(d.output), d.want);
  }
  // The blank line and two placeholders are skipped, and the match comes back trimmed and
  // lower-cased.
  EXPECT_EQ(internal::ParseFFprobeColorTransfer("\nN/A\nunknown\n ARIB-STD-B67 \n"),
            "arib-std-b67");
  EXPECT_EQ(internal::ParseFFprobeColorTransfer("reserved\n"), std::nullopt);
  EXPECT_TRUE(internal::IsHDRTransfer(" SMPTE2084 "));
  EXPECT_TRUE(internal::IsHDRTransfer("arib-std-b67"));
  EXPECT_FALSE(internal::IsHDRTransfer("bt709"));
  EXPECT_EQ(internal::TruncateOutput(std::string(1000, 'a')), std::string(300, 'a') + "…");
  EXPECT_EQ(internal::TruncateOutput("short"), "short");
}

TEST(VideoPartsTest, Names) {
  EXPECT_EQ(VideoFilename("abc"), "abc-sdr-v2.jpg");
  EXPECT_TRUE(IsCurrentVideoThumb("abc-sdr-v2.jpg", "abc"));
  EXPECT_FALSE(IsCurrentVideoThumb("abc-sdr-v1.jpg", "abc"));
  for (const char* name : {"abc.jpg", "abc-sdr-v2.jpg", "abc-sdr-v1.jpg"}) {
    EXPECT_TRUE(IsManagedVideoThumb(name, "abc")) << name;
  }
  // Near misses: a longer name with the same id, another id, and a version not in the list. These
  // must not be claimed, since managed covers may be removed.
  for (const char* name : {"abc-orientation-v1-d.jpg", "abd.jpg", "abc-sdr-v3.jpg"}) {
    EXPECT_FALSE(IsManagedVideoThumb(name, "abc")) << name;
  }
  const std::string a = internal::TmpPathKeepingExtension("/t/name.jpg");
  const std::string b = internal::TmpPathKeepingExtension("/t/name.jpg");
  EXPECT_TRUE(a.starts_with("/t/name.")) << a;
  EXPECT_TRUE(a.ends_with(".tmp.jpg")) << a;
  EXPECT_NE(a, b);
}

TEST(VideoPartsTest, BadArguments) {
  // The file is missing too, but max_edge is checked first, so that is the error reported.
  auto zero = VideoExtractor{}.Extract("/nonexistent.mp4", "/tmp/x.jpg", 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "thumbnails: decode source: 非法 maxEdge=0");
  auto missing = VideoExtractor{}.Extract("/nonexistent.mp4", "/tmp/x.jpg", 384);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "thumbnails: decode source: stat /nonexistent.mp4: no such file or directory");
  EXPECT_EQ(systemavfoundation::ExtractFirstFrame("", 0).error().Message(), "avfoundation: 空路径");
}

}  // namespace
}  // namespace korvalin::thumbnails
