// Cross-checks the reader on files written by common tools (ImageMagick,
// exiftool, heif-enc, ffmpeg) rather than by our own byte builder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/exif/exif.h"
#include "testing/temp_dir.h"

namespace korvalin::exif {
namespace {

// 2023-07-01 12:30:00 at +08:00.
constexpr int64_t kJuly1At8 = 1688185800;

// Drives the external tools inside a temporary directory of the test's own and then reads the
// files back. Since Run uses that directory as the working directory, a bare name such as "a.jpg"
// in a command line and Path("a.jpg") mean the same file.
class ToolFilesTest : public ::testing::Test {
 protected:
  // POSIX counts offsets west of Greenwich as positive, hence the minus sign for a zone east of
  // it. The zone differs from the +08:00 in the tags, so a reader that ignored the tagged offset
  // would give another instant.
  void SetUp() override {
    ::setenv("TZ", "XYZ-3", 1);  // local time is UTC+3, without daylight saving
    ::tzset();
  }

  std::string Path(std::string_view name) const { return dir_.File(name); }

  // The ASSERT macros return from Run only, not from the test that called it. After a tool fails,
  // the test goes on, and later mismatches follow from this first failure.
  void Run(std::vector<std::string> argv) {
    base::ProcessOptions options;
    options.argv = std::move(argv);
    options.dir = dir_.Path();
    options.timeout = std::chrono::seconds(120);
    auto result = base::RunProcess(options);
    // The result must be known to hold a value before the next line looks into it. The first check
    // covers a run that gave no result, the second a tool that ran but did not succeed, with its
    // error output in the message.
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    ASSERT_TRUE(result->Ok()) << result->error->Message() << ": " << result->err;
  }

  // A small image made by ImageMagick, then tagged by exiftool.
  void MakeTagged(std::string_view name, const std::vector<std::string>& tags) {
    // ImageMagick picks the output format from the file extension, so the same call makes JPEG,
    // PNG and TIFF files.
    Run({"convert", "-size", "64x48", "xc:steelblue", std::string(name)});
    // Without -overwrite_original exiftool would keep a backup copy beside the tagged file.
    std::vector<std::string> argv = {"exiftool", "-q", "-q", "-overwrite_original"};
    argv.insert(argv.end(), tags.begin(), tags.end());
    argv.push_back(std::string(name));
    Run(argv);
  }

  korvalin::fixtures::ScopedTempDir dir_{"exif_tools"};
};

// The coordinates are passed without a sign, and the hemisphere is carried by the reference
// letters alone, so the reader has to apply the sign itself. The # after Orientation makes
// exiftool take 6 as the raw number instead of a printed description.
std::vector<std::string> CameraTags(std::string_view lat_ref, std::string_view lon_ref) {
  return {"-Make=Canon",
          "-Model=EOS R5",
          "-LensModel=RF24-105mm F4 L IS USM",
          "-Software=Firmware 1.8.1",
          "-DateTimeOriginal=2023:07:01 12:30:00",
          "-OffsetTimeOriginal=+08:00",
          "-Orientation#=6",
          "-GPSLatitude=40.44615",
          "-GPSLatitudeRef=" + std::string(lat_ref),
          "-GPSLongitude=79.98227",
          "-GPSLongitudeRef=" + std::string(lon_ref)};
}

// The instant is 04:30 UTC, that is 12:30 less the eight hours of the tagged offset.
void ExpectCamera(const Metadata& m, double latitude, double longitude) {
  EXPECT_EQ(m.captured_at.unix_seconds, kJuly1At8);
  EXPECT_EQ(m.captured_at.zone, "+08:00");
  EXPECT_EQ(m.make, "Canon");
  EXPECT_EQ(m.model, "EOS R5");
  EXPECT_EQ(m.lens, "RF24-105mm F4 L IS USM");
  EXPECT_EQ(m.software, "Firmware 1.8.1");
  EXPECT_EQ(m.orientation, 6);
  // Stops here when there is no position, since the lines below dereference it.
  ASSERT_TRUE(m.gps.has_value());
  // exiftool stores seconds to two decimals: within 1e-5 degrees.
  EXPECT_NEAR(m.gps->latitude, latitude, 1e-5);
  EXPECT_NEAR(m.gps->longitude, longitude, 1e-5);
}

TEST_F(ToolFilesTest, StillsInEveryHemisphere) {
  struct Case {
    std::string name;
    std::string lat_ref, lon_ref;
    double latitude, longitude;
  };
  const Case kCases[] = {
      {"a.jpg", "N", "E", 40.44615, 79.98227},
      {"b.png", "S", "W", -40.44615, -79.98227},
      {"c.tif", "S", "E", -40.44615, 79.98227},
      {"d.jpg", "N", "W", 40.44615, -79.98227},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeTagged(c.name, CameraTags(c.lat_ref, c.lon_ref));

    ExpectCamera(ReadFile(Path(c.name)), c.latitude, c.longitude);
  }
}

TEST_F(ToolFilesTest, HEICFromTaggedJPEG) {
  MakeTagged("a.jpg", CameraTags("N", "W"));
  // The camera facts reach the HEIC only if heif-enc carries the EXIF block of the JPEG over.
  Run({"heif-enc", "-q", "50", "a.jpg", "-o", "a.heic"});

  Metadata m = ReadFile(Path("a.heic"));

  EXPECT_EQ(m.captured_at.unix_seconds, kJuly1At8);
  EXPECT_EQ(m.make, "Canon");
  EXPECT_EQ(m.lens, "RF24-105mm F4 L IS USM");
  ASSERT_TRUE(m.gps.has_value());
  EXPECT_NEAR(m.gps->latitude, 40.44615, 1e-5);
  EXPECT_NEAR(m.gps->longitude, -79.98227, 1e-5);
}

TEST_F(ToolFilesTest, TimeWithoutOffsetIsLocal) {
  MakeTagged("a.jpg", {"-DateTimeOriginal=2023:07:01 12:30:00", "-Make=Apple"});

  Metadata m = ReadFile(Path("a.jpg"));

  // With no offset tag the wall clock 12:30 is read at UTC+3. Adding 8 hours undoes the +08:00 in
  // the constant, and taking off 3 gives 09:30 UTC, or 1688203800.
  EXPECT_EQ(m.captured_at.unix_seconds, kJuly1At8 + 8 * 3600 - 3 * 3600);
  EXPECT_EQ(m.captured_at.zone, "Local");
  EXPECT_EQ(m.make, "Apple");
  // Zero stands for an absent orientation, as the valid values are 1 to 8.
  EXPECT_EQ(m.orientation, 0);
  EXPECT_FALSE(m.gps.has_value());
}

TEST_F(ToolFilesTest, UntaggedImagesGiveNothing) {
  Run({"convert", "-size", "64x48", "xc:red", "plain.jpg"});
  Run({"convert", "-size", "64x48", "xc:red", "plain.png"});

  // Comparing with a whole default Metadata makes a stray value in one field enough to fail.
  EXPECT_EQ(ReadFile(Path("plain.jpg")), Metadata{});
  EXPECT_EQ(ReadFile(Path("plain.png")), Metadata{});
}

TEST_F(ToolFilesTest, MoviesWithCreationTimesGiveNothing) {
  // QuickTime creation dates are the container readers' business: the EXIF
  // reader must not mistake the movie header for camera facts.
  for (std::string name : {"a.mp4", "a.mov"}) {
    SCOPED_TRACE(name);
    Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
         "-metadata", "creation_time=2023-07-01T12:30:00Z", "-c:v", "mpeg4", name});

    EXPECT_EQ(ReadFile(Path(name)), Metadata{});
  }
}

}  // namespace
}  // namespace korvalin::exif
