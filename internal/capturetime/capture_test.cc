/*
 * Checks how a file's capture time is chosen: EXIF for photos, the container for videos, and the
 * modification time when neither answers. The Capture tests write real files to a temporary
 * directory, pin their modification times, set TZ for a scope and then compare source, instant,
 * camera and location. The text parser and the clamping conversion are driven directly with
 * values. VideoTimeReader is driven first through FakeTools, which replaces its three functions
 * and records the calls, and then with real programs. TZ and PATH are process-wide, so the scoped
 * setters must be alive while the reading under test runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/capturetime/capturetime.h"
#include "internal/capturetime/capturetime_testing.h"
#include "internal/exif/exif_testing.h"

namespace korvalin::capturetime {
namespace {

namespace fx = exif::fixtures;
using fixtures::ScopedTimeZone;
using fixtures::SetModTime;
using fixtures::TempDir;

// Differs from the EXIF and container instants used below, so a result with this value can only
// have come from the file's modification time.
constexpr int64_t kMtime = 1600000000;  // 2020-09-13T12:26:40Z
// 2023-07-01 04:30:00 UTC, the instant of 12:30 at +08:00.
constexpr int64_t kShanghaiNoonThirty = 1688185800;

// A TIFF whose DateTimeOriginal is 2023:07:01 12:30:00, with the offset
// text when given, and camera facts.
std::string Tiff(std::optional<std::string_view> offset, bool with_time = true) {
  fx::TiffWriter w(true);
  // The lens is written in every case, so the EXIF directory is never empty and the camera facts
  // stay the same when the time is left out.
  std::vector<fx::Entry> exif_ifd = {w.Ascii(fx::kLensModel, "RF24-105mm")};
  if (with_time) exif_ifd.push_back(w.Ascii(fx::kDateTimeOriginal, "2023:07:01 12:30:00"));
  if (offset) exif_ifd.push_back(w.Ascii(fx::kOffsetTimeOriginal, *offset));
  // Every TIFF carries the same camera and GPS entries, whatever the arguments. The cases can
  // therefore expect a camera and a location wherever EXIF is read, even when it has no time.
  return w.Build(
      {w.Ascii(fx::kMake, "Canon"), w.Ascii(fx::kModel, "EOS R5"),
       w.Ascii(fx::kSoftware, "Firmware 1.8.1")},
      exif_ifd,
      {w.Ascii(fx::kGPSLatitudeRef, "N"), w.Rationals(fx::kGPSLatitude, {{40, 1}, {0, 1}, {0, 1}}),
       w.Ascii(fx::kGPSLongitudeRef, "W"),
       w.Rationals(fx::kGPSLongitude, {{79, 1}, {0, 1}, {0, 1}})});
}

// Sets only the instant; the zone name and the UTC offset keep their defaults, which is enough for
// conversions that depend on the instant alone.
exif::Time At(int64_t unix_seconds, int32_t nanoseconds = 0) {
  exif::Time t;
  t.unix_seconds = unix_seconds;
  t.nanoseconds = nanoseconds;
  return t;
}

// Must match the strings written by Tiff() field by field, because Camera's defaulted equality
// compares all four.
const Camera kCanon{
    .make = "Canon", .model = "EOS R5", .lens = "RF24-105mm", .software = "Firmware 1.8.1"};

TEST(ExtensionTest, SetsAreCaseBlindAndTakeTheLastElement) {
  for (std::string_view ext :
       {".jpg", ".jpeg", ".heic", ".heif", ".png", ".tif", ".tiff", ".webp", ".gif", ".dng", ".cr2",
        ".cr3", ".nef", ".arw", ".raf", ".rw2", ".orf", ".pef", ".srw"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(IsPhotoExtension(ext));
    EXPECT_FALSE(IsVideoExtension(ext));
  }
  for (std::string_view ext : {".mov", ".mp4", ".m4v"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(IsVideoExtension(ext));
    EXPECT_FALSE(IsPhotoExtension(ext));
  }
  // The predicates expect the form LowerExtension returns, lower-cased and with its dot, so "jpg"
  // and ".JPG" belong to neither set. A caller must lower the extension first.
  for (std::string_view ext : {"", ".", ".avif", ".3gp", ".jpg~", "jpg", ".JPG"}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(IsPhotoExtension(ext));
    EXPECT_FALSE(IsVideoExtension(ext));
  }

  EXPECT_EQ(LowerExtension("/p/IMG.JPG"), ".jpg");
  EXPECT_EQ(LowerExtension("/p/clip.Mp4"), ".mp4");
  // Only the part after the last dot counts, so "a.tar.GZ" gives ".gz".
  EXPECT_EQ(LowerExtension("/p/a.tar.GZ"), ".gz");
  // A dot in a directory name must not count: the last element here is "README", which has none.
  EXPECT_EQ(LowerExtension("/p.jpg/README"), "");
  // A leading dot counts as the start of an extension, unlike in std::filesystem, where ".hidden"
  // has no extension.
  EXPECT_EQ(LowerExtension("/p/.hidden"), ".hidden");
  EXPECT_EQ(LowerExtension("/p/trailing."), ".");
}

// Photos and other files, read under two zones: EXIF times with an offset
// are the same instant anywhere, those without one follow TZ.
TEST(CaptureTest, StillsAndPlainFilesUnderTwoZones) {
  TempDir dir;
  const std::string with_offset = dir.Write("offset.jpg", fx::JPEG(Tiff("+08:00")));
  const std::string no_offset = dir.Write("local.jpg", fx::JPEG(Tiff(std::nullopt)));
  // An offset of spaces has to act like a missing one: the time is then read on the local wall
  // clock instead of being dropped.
  const std::string blank_offset = dir.Write("blank.jpg", fx::JPEG(Tiff("   ")));
  const std::string heic_offset = dir.Write("offset.heic", fx::Heif(Tiff("+08:00")));
  const std::string heic_local = dir.Write("local.HEIF", fx::Heif(Tiff(std::nullopt)));
  const std::string upper = dir.Write("IMG.JPG", fx::JPEG(Tiff("+08:00")));
  const std::string no_exif = dir.Write("bare.jpg", fx::JPEG(""));
  const std::string camera_only = dir.Write("camera.png", fx::PNG(Tiff(std::nullopt, false)));
  // These bytes are a complete JPEG with EXIF under a .txt name, so falling back to the
  // modification time shows that the extension, not the content, decides whether EXIF is read.
  const std::string not_a_photo = dir.Write("exif.txt", fx::JPEG(Tiff("+08:00")));
  const std::string no_ext = dir.Write("README", fx::JPEG(Tiff("+08:00")));
  // Only the files expected to fall back need a pinned time. The quarter second shows whether the
  // fraction survives the reading.
  for (const std::string& path : {no_exif, camera_only, not_a_photo, no_ext}) {
    ASSERT_TRUE(SetModTime(path, kMtime, 250'000'000));
  }

  struct Zone {
    const char* tz;
    int32_t offset;  // seconds east of UTC on 2023-07-01
  };
  // In Shanghai the local reading is 1688214600 - 28800 = 1688185800, the same instant as the
  // +08:00 files. Only New York, with 1688214600 + 14400 = 1688229000, tells a tag's offset apart
  // from the local zone.
  for (const Zone& zone : {Zone{"Asia/Shanghai", 8 * 3600}, Zone{"America/New_York", -4 * 3600}}) {
    SCOPED_TRACE(zone.tz);
    // TZ is set before any reading in this pass and restored when the pass ends, so the second
    // zone does not build on the first.
    ScopedTimeZone tz(zone.tz);
    // 12:30 on the local wall clock.
    const int64_t local_noon_thirty = 1688214600 - zone.offset;

    struct Case {
      std::string_view name;
      std::string path;
      int64_t want_seconds;
      std::string_view want_source;
      Camera want_camera;
      bool want_location;
    };
    const Case kCases[] = {
        {"jpeg with offset", with_offset, kShanghaiNoonThirty, kSourceExif, kCanon, true},
        {"jpeg without offset", no_offset, local_noon_thirty, kSourceExif, kCanon, true},
        {"jpeg with blank offset", blank_offset, local_noon_thirty, kSourceExif, kCanon, true},
        {"heic with offset", heic_offset, kShanghaiNoonThirty, kSourceExif, kCanon, true},
        {"heif without offset, upper case", heic_local, local_noon_thirty, kSourceExif, kCanon,
         true},
        {"upper-case extension", upper, kShanghaiNoonThirty, kSourceExif, kCanon, true},
        {"jpeg without exif", no_exif, kMtime, kSourceMtime, {}, false},
        {"exif without a time keeps its camera", camera_only, kMtime, kSourceMtime, kCanon, true},
        {"other extension: exif not read", not_a_photo, kMtime, kSourceMtime, {}, false},
        {"no extension", no_ext, kMtime, kSourceMtime, {}, false},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);

      Result got = Capture(c.path);

      EXPECT_EQ(got.source, c.want_source);
      EXPECT_EQ(got.time.unix_seconds, c.want_seconds);
      EXPECT_EQ(got.camera, c.want_camera);
      // Only the presence of a location is compared, not its coordinates.
      EXPECT_EQ(got.location.has_value(), c.want_location);
      if (c.want_source == kSourceMtime) {
        // File times keep their fraction and are named in the local zone.
        EXPECT_EQ(got.time.nanoseconds, 250'000'000);
        EXPECT_EQ(got.time.zone, "Local");
      }
    }

    // An EXIF time read in the local zone carries that zone's offset.
    EXPECT_EQ(Capture(no_offset).time.utc_offset, zone.offset);
    // The offset written in the tag is kept under both zones, so New York's -4 hours must not
    // replace it here.
    EXPECT_EQ(Capture(with_offset).time.utc_offset, 8 * 3600);
  }
}

TEST(CaptureTest, UnreadableFileGivesTheZeroTime) {
  TempDir dir;
  // The three names stand for the photo, the video and the plain-file route; a missing file must
  // end in the same empty result on each.
  for (std::string_view name : {"gone.jpg", "gone.mov", "gone.txt"}) {
    SCOPED_TRACE(name);

    Result got = Capture(dir.Path() + "/" + std::string(name));

    // The zero time is the start of year 1, not the Unix epoch, so a missing file cannot be
    // mistaken for one dated 1970.
    EXPECT_TRUE(got.time.IsZero());
    EXPECT_EQ(got.source, kSourceMtime);
    EXPECT_EQ(got.camera, Camera{});
    EXPECT_FALSE(got.location.has_value());
  }
}

// Real videos made by ffmpeg, read through the default functions.
TEST(CaptureTest, VideosTakeTheContainerTime) {
  TempDir dir;
  const std::string mp4 = dir.Path() + "/clip.mp4";
  const std::string mov = dir.Path() + "/IMG_1.MOV";
  const std::string m4v = dir.Path() + "/clip.m4v";
  const std::string undated = dir.Path() + "/undated.mp4";
  const std::string other = dir.Path() + "/clip.avi";
  // MakeVideo returns an empty string on success and the error text otherwise, so comparing with
  // "" prints the reason when ffmpeg fails.
  ASSERT_EQ(fixtures::MakeVideo(mp4, "2023-07-01T04:30:00.000000Z"), "");
  ASSERT_EQ(fixtures::MakeVideo(mov, "2023-07-01T04:30:00Z"), "");
  ASSERT_EQ(fixtures::MakeVideo(m4v, "2023-07-01T04:30:00Z"), "");
  // An empty creation time leaves the metadata argument out altogether, which gives a container
  // without a date.
  ASSERT_EQ(fixtures::MakeVideo(undated, ""), "");
  // MakeVideo writes MP4 for any name not ending in .mov or .MOV, so this .avi file does hold a
  // dated container, and only its extension keeps it from being read.
  ASSERT_EQ(fixtures::MakeVideo(other, "2023-07-01T04:30:00Z"), "");
  for (const std::string& path : {undated, other}) ASSERT_TRUE(SetModTime(path, kMtime));

  for (const char* tz : {"Asia/Shanghai", "America/New_York"}) {
    SCOPED_TRACE(tz);
    ScopedTimeZone zone(tz);
    for (const std::string& path : {mp4, mov, m4v}) {
      SCOPED_TRACE(path);

      Result got = Capture(path);

      EXPECT_EQ(got.source, kSourceContainer);
      EXPECT_EQ(got.time.unix_seconds, kShanghaiNoonThirty);
      EXPECT_EQ(got.camera, Camera{});
      EXPECT_FALSE(got.location.has_value());
    }
    // Neither the bridge nor ffprobe finds a date: the file time.
    Result got = Capture(undated);
    EXPECT_EQ(got.source, kSourceMtime);
    EXPECT_EQ(got.time.unix_seconds, kMtime);
    // Not a video extension: the container is never opened.
    EXPECT_EQ(Capture(other).source, kSourceMtime);
  }

  // No container date and no ffprobe on the search path: the file time.
  fixtures::ScopedEnv path("PATH", "/nonexistent");
  // PATH is replaced only after the videos are made, since ffmpeg is started by its bare name.
  Result got = Capture(undated);
  EXPECT_EQ(got.source, kSourceMtime);
  EXPECT_EQ(got.time.unix_seconds, kMtime);
  // The dated clip still yields its container time without ffprobe, so here the platform reader
  // alone supplies it.
  EXPECT_EQ(Capture(mp4).source, kSourceContainer);
}

TEST(ParseFFprobeCreationTimeTest, Cases) {
  struct Case {
    std::string_view name;
    std::string_view output;
    std::optional<int64_t> want_seconds;
    int32_t want_nanos = 0;
    int32_t want_offset = 0;
  };
  // Offsets are subtracted to reach UTC: 12:30 at +08:00 and 23:00 the evening before at -05:30
  // both give 04:30Z. Digits past the ninth are cut, so .1234567891 becomes 123456789 ns. The zero
  // time is refused as an instant, so 08:00 at +08:00 on the first day of year 1 is refused too,
  // while half a second later is accepted.
  const Case kCases[] = {
      {"ffprobe's form", "2023-07-01T04:30:00.000000Z\n", kShanghaiNoonThirty},
      {"no fraction", "2023-07-01T04:30:00Z", kShanghaiNoonThirty},
      {"fraction", "2023-07-01T04:30:00.25Z", kShanghaiNoonThirty, 250'000'000},
      {"fraction past nanoseconds", "2023-07-01T04:30:00.1234567891Z", kShanghaiNoonThirty,
       123'456'789},
      {"east offset", "2023-07-01T12:30:00+08:00", kShanghaiNoonThirty, 0, 8 * 3600},
      {"west offset with minutes", "2023-06-30T23:00:00-05:30", kShanghaiNoonThirty, 0,
       -(5 * 3600 + 1800)},
      {"white space around", " \t2023-07-01T04:30:00Z\r\n ", kShanghaiNoonThirty},
      {"unix epoch is a time", "1970-01-01T00:00:00Z", 0},
      {"just after the zero time", "0001-01-01T00:00:00.5Z", exif::Time::kZeroUnixSeconds,
       500'000'000},
      {"leap day", "2024-02-29T00:00:00Z", 1709164800},
      {"empty", "", std::nullopt},
      {"blank", " \n", std::nullopt},
      {"not available", "N/A\n", std::nullopt},
      {"lower-case n/a", "n/a", std::nullopt},
      {"zero time", "0001-01-01T00:00:00Z", std::nullopt},
      {"zero time at an offset", "0001-01-01T08:00:00+08:00", std::nullopt},
      {"no zone", "2023-07-01T04:30:00", std::nullopt},
      {"space for T", "2023-07-01 04:30:00Z", std::nullopt},
      {"lower-case t", "2023-07-01t04:30:00Z", std::nullopt},
      {"offset without colon", "2023-07-01T12:30:00+0800", std::nullopt},
      {"offset hour 24", "2023-07-01T12:30:00+24:00", std::nullopt},
      {"month 13", "2023-13-01T04:30:00Z", std::nullopt},
      {"February 30", "2023-02-30T04:30:00Z", std::nullopt},
      {"February 29 of a common year", "2023-02-29T04:30:00Z", std::nullopt},
      {"hour 24", "2023-07-01T24:00:00Z", std::nullopt},
      {"second 60", "2023-07-01T04:30:60Z", std::nullopt},
      {"dot without digits", "2023-07-01T04:30:00.Z", std::nullopt},
      {"two lines", "2023-07-01T04:30:00Z\n2023-07-01T04:30:00Z", std::nullopt},
      {"trailing text", "2023-07-01T04:30:00Zx", std::nullopt},
      {"short year", "223-07-01T04:30:00Z", std::nullopt},
      {"sign in the year", "+023-07-01T04:30:00Z", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    std::optional<exif::Time> got = ParseFFprobeCreationTime(c.output);

    // This asks whether a time is expected, not whether it is nonzero; the 1970 case expects 0
    // seconds and must go on to the comparisons below.
    if (!c.want_seconds) {
      // The streamed value is evaluated only when the check fails, that is, when there is a value
      // to read.
      EXPECT_FALSE(got.has_value()) << got->unix_seconds;
      continue;
    }
    // Stops the test before the dereferences below; the cases after a failing one are then not
    // run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->unix_seconds, *c.want_seconds);
    EXPECT_EQ(got->nanoseconds, c.want_nanos);
    EXPECT_EQ(got->utc_offset, c.want_offset);
  }
}

// The video reader with its three functions replaced.
struct FakeTools {
  std::optional<int64_t> platform = {};           // what the bridge finds
  std::optional<std::string> ffprobe_path = {};   // nullopt: not on the search path
  base::Result<std::string> ffprobe_output = {};  // what running it gives
  int platform_calls = 0;
  int look_calls = 0;
  std::vector<std::vector<std::string>> runs = {};

  // The functions capture `this`, so the FakeTools object must outlive the reader and stay where
  // it is. Counts and runs gather in that object across calls.
  VideoTimeReader Reader() {
    return VideoTimeReader{
        .capture_date =
            [this](const std::string&) {
              ++platform_calls;
              return platform;
            },
        .look_path = [this](const std::string& name) -> base::Result<std::string> {
          ++look_calls;
          EXPECT_EQ(name, "ffprobe");
          if (!ffprobe_path) return base::Fail("exec: \"ffprobe\": executable file not found");
          return *ffprobe_path;
        },
        .output =
            [this](const std::string& program, const std::vector<std::string>& args) {
              // Each run is stored as one list, the program first and then its arguments, so a
              // test can compare the whole command line.
              std::vector<std::string> run = {program};
              run.insert(run.end(), args.begin(), args.end());
              // Recorded before the answer is returned, so a run that is set to fail still counts
              // as a run.
              runs.push_back(std::move(run));
              return ffprobe_output;
            },
    };
  }
};

TEST(VideoTimeReaderTest, PlatformFirstThenFFprobe) {
  ScopedTimeZone tz("Asia/Shanghai");
  // 04:30Z is 1688185800, unlike any platform date in the table, so the returned instant shows
  // which source answered.
  const base::Result<std::string> kProbeTime = std::string("2023-07-01T04:30:00.000000Z\n");
  struct Case {
    std::string_view name;
    std::optional<int64_t> platform;
    std::optional<std::string> ffprobe_path;
    base::Result<std::string> ffprobe_output;
    std::optional<int64_t> want;
    bool want_run;
  };
  // A platform date counts only above 0: 1 is taken and ffprobe stays unused, while 0 and -5 are
  // treated like no date and ffprobe is run. When ffprobe is not found, nothing is run and there
  // is no time.
  const Case kCases[] = {
      {"platform date", 1700000000, "/usr/bin/ffprobe", kProbeTime, 1700000000, false},
      {"platform date of 1 s", 1, "/usr/bin/ffprobe", kProbeTime, 1, false},
      {"platform date 0 falls through", 0, "/usr/bin/ffprobe", kProbeTime, kShanghaiNoonThirty,
       true},
      {"negative platform date falls through", -5, "/usr/bin/ffprobe", kProbeTime,
       kShanghaiNoonThirty, true},
      {"no platform date", std::nullopt, "/usr/bin/ffprobe", kProbeTime, kShanghaiNoonThirty, true},
      {"no ffprobe", std::nullopt, std::nullopt, kProbeTime, std::nullopt, false},
      {"ffprobe fails or times out", std::nullopt, "/usr/bin/ffprobe", base::Fail("signal: killed"),
       std::nullopt, true},
      {"ffprobe prints N/A", std::nullopt, "/usr/bin/ffprobe", std::string("N/A\n"), std::nullopt,
       true},
      {"ffprobe prints an empty line", std::nullopt, "/usr/bin/ffprobe", std::string("\n"),
       std::nullopt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new object for each case starts the counters at zero and the run list empty.
    FakeTools tools{
        .platform = c.platform, .ffprobe_path = c.ffprobe_path, .ffprobe_output = c.ffprobe_output};

    // All three functions are replaced, so this path is never opened and need not exist.
    std::optional<exif::Time> got = tools.Reader().CreationTime("/videos/a b.mov");

    EXPECT_EQ(tools.platform_calls, 1);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->unix_seconds, *c.want);
    }
    EXPECT_EQ(tools.runs.size(), c.want_run ? 1u : 0u);
  }

  // A platform date is named in the local zone.
  FakeTools tools{.platform = 1700000000};
  std::optional<exif::Time> got = tools.Reader().CreationTime("/v.mov");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->zone, "Local");
  EXPECT_EQ(got->utc_offset, 8 * 3600);
}

TEST(VideoTimeReaderTest, FFprobeIsFencedToTheLocalFile) {
  // Without a platform date the reader has to go on to ffprobe, which is what puts a command line
  // on record.
  FakeTools tools{.ffprobe_path = "/opt/bin/ffprobe",
                  .ffprobe_output = std::string("2023-07-01T04:30:00Z")};

  // The name holds a space, a dash and "http:", which could be split, taken for an option or read
  // as a URL if passed on carelessly.
  ASSERT_TRUE(tools.Reader().CreationTime("/videos/-rf http:x.mov").has_value());

  ASSERT_EQ(tools.runs.size(), 1u);
  // The match covers every argument in order. The path stays one argument behind "file:", so it
  // starts with neither a dash nor another protocol, and the two whitelists limit ffprobe to local
  // files and the MP4 and QuickTime family. The output format drops wrappers and keys, leaving the
  // bare time that the parser accepts.
  EXPECT_THAT(tools.runs[0],
              ::testing::ElementsAre("/opt/bin/ffprobe", "-v", "error", "-show_entries",
                                     "format_tags=creation_time", "-of", "default=nw=1:nk=1",
                                     "-protocol_whitelist", "file", "-format_whitelist",
                                     "mov,mp4,m4a,3gp,3g2,mj2", "file:/videos/-rf http:x.mov"));
}

// The default runner over real programs: the real ffprobe, and programs
// that fail or print nothing useful.
TEST(VideoTimeReaderTest, RealFFprobe) {
  TempDir dir;
  const std::string mp4 = dir.Path() + "/clip.mp4";
  ASSERT_EQ(fixtures::MakeVideo(mp4, "2023-07-01T04:30:00Z"), "");
  // Finds no date in any file, so whatever the reader returns must come through ffprobe.
  const auto no_platform = [](const std::string&) { return std::optional<int64_t>(); };

  // Only the platform function is replaced; the lookup and the runner are left empty and take
  // their defaults.
  std::optional<exif::Time> got = VideoTimeReader{.capture_date = no_platform}.CreationTime(mp4);

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->unix_seconds, kShanghaiNoonThirty);

  // A failing program (exit status 1) finds nothing; so does one that
  // prints "N/A".
  const std::string na = dir.Write("na.sh", "#!/bin/sh\necho N/A\n");
  // A file written through a stream is not executable. Without this the script could not start,
  // and the missing time would come from that failure rather than from the "N/A" it prints.
  ASSERT_EQ(::chmod(na.c_str(), 0755), 0);
  for (const std::string& program : {std::string("/bin/false"), na}) {
    SCOPED_TRACE(program);
    // The lookup ignores the requested name and returns the substitute program, which the default
    // runner then starts with ffprobe's arguments.
    VideoTimeReader reader{
        .capture_date = no_platform,
        .look_path = [&](const std::string&) -> base::Result<std::string> { return program; }};
    EXPECT_FALSE(reader.CreationTime(mp4).has_value());
  }
}

TEST(ToCaptureTimeTest, KeepsNanosecondsAndClampsFarTimes) {
  using std::chrono::nanoseconds;
  const exif::Time t = At(kShanghaiNoonThirty, 5);
  EXPECT_EQ(ToCaptureTime(t).time_since_epoch(),
            std::chrono::seconds(kShanghaiNoonThirty) + nanoseconds(5));

  // Year 1 and year 9999 lie beyond the nanosecond clock: they saturate
  // instead of wrapping around.
  const scan::CaptureTime zero = ToCaptureTime(exif::Time{});
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, while this
  // instant needs about 2.5e20 against a limit of about 9.2e18.
  const scan::CaptureTime far =
      ToCaptureTime(At(253402300799, 999'999'999));  // 9999-12-31 23:59:59.999999999
  // Comparing order rather than exact limits is enough to catch wrapping: the year 1 time must
  // stay before one second ahead of the epoch, and the year 9999 time after 2023.
  EXPECT_LT(zero, ToCaptureTime(At(-1)));
  EXPECT_GT(far, ToCaptureTime(t));
}

}  // namespace
}  // namespace korvalin::capturetime
