/*
 * Checks the reader from whole files down to single date texts, using files assembled in memory by
 * the fixtures. Most tests build a small TIFF, wrap it in a container, pass it to Read and compare
 * fields, with a table of cases and a SCOPED_TRACE naming the failing row. ExpectSample holds the
 * expected facts of the standard sample, so container tests only vary the wrapping around it.
 * Expected local times rest on the zone that the ExifTest fixture sets before each test. Malformed
 * input must give empty fields, never an error.
 */
#include "internal/exif/exif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "internal/exif/exif_internal.h"
#include "internal/exif/exif_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::exif {
namespace {

using fixtures::Entry;
using fixtures::TiffWriter;
namespace tag = fixtures;

// 2023-07-01 12:30:00 at +08:00.
constexpr int64_t kSampleUnix = 1688185800;
// 40 degrees, 26 minutes and 46.14 seconds: 40 + 26/60 + 46.14/3600. The longitude below is 79 +
// 58/60 + 56.16/3600, negated because it lies west.
constexpr double kSampleLatitude = 40.446149999999996;
constexpr double kSampleLongitude = -79.98226666666667;

// Local time for every test: a zone without daylight saving, so expected
// instants are plain arithmetic.
class ExifTest : public ::testing::Test {
 protected:
  // POSIX zone texts count westward, so "XYZ-3" is three hours east of UTC. tzset makes the C
  // library take up the new value; without it, a zone loaded earlier in the process could stay in
  // effect.
  void SetUp() override {
    ::setenv("TZ", "XYZ-3", 1);
    ::tzset();
  }
  // Must agree with the TZ text in SetUp; expected instants for times without a usable offset are
  // computed from it.
  static constexpr int32_t kLocalOffset = 3 * 3600;
};

// This process's own directory for the files the tests read back.
const std::string& Scratch() {
  // Made on the first call and shared by the later ones, so file names are shared too: writing the
  // same name again replaces the earlier content.
  static const std::string dir = korvalin::fixtures::MakeTempDirUntilExit("exif");
  return dir;
}

std::string WriteTemp(std::string_view name, std::string_view bytes) {
  std::string path = Scratch() + "/" + std::string(name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller reads it back.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Asserts the facts of the standard sample. The ASSERT on `gps` guards the dereferences below it,
// but a failure there returns from this helper only; the calling test carries on.
void ExpectSample(const Metadata& m) {
  EXPECT_EQ(m.captured_at.unix_seconds, kSampleUnix);
  EXPECT_EQ(m.captured_at.utc_offset, 8 * 3600);
  EXPECT_EQ(m.captured_at.zone, "+08:00");
  EXPECT_EQ(m.make, "Canon");
  EXPECT_EQ(m.model, "EOS R5");
  EXPECT_EQ(m.lens, "RF24-105mm F4 L IS USM");
  EXPECT_EQ(m.software, "Firmware 1.8.1");
  EXPECT_EQ(m.orientation, 6);
  ASSERT_TRUE(m.gps.has_value());
  EXPECT_DOUBLE_EQ(m.gps->latitude, kSampleLatitude);
  EXPECT_DOUBLE_EQ(m.gps->longitude, kSampleLongitude);
}

// A JPEG carrying a TIFF built from the given IFDs.
std::string JPEGWith(bool little_endian, const std::vector<Entry>& ifd0,
                     const std::vector<Entry>& exif = {}, const std::vector<Entry>& gps = {}) {
  return fixtures::JPEG(TiffWriter(little_endian).Build(ifd0, exif, gps));
}

// The same camera facts must come out of each container, byte order and box version, and the
// in-memory and file paths must agree on the complete Metadata.
TEST_F(ExifTest, EveryContainerGivesTheCameraFacts) {
  const std::string kLittle = fixtures::SampleTiff(true);
  const std::string kBig = fixtures::SampleTiff(false);
  // APP2 segments large enough that the EXIF block lies beyond the reader's
  // first cached block.
  std::string padded_jpeg = fixtures::JPEG(kLittle);
  // A JPEG segment's length field has 16 bits, so 120 kB of padding takes two segments. They go in
  // at byte 2, right after the start-of-image marker, so the parser has to step over both to reach
  // the EXIF block.
  std::string icc = fixtures::JPEGSegment(0xE2, std::string(60000, 'i'));
  padded_jpeg.insert(2, icc + icc);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"jpeg, little-endian", fixtures::JPEG(kLittle)},
      {"jpeg, big-endian", fixtures::JPEG(kBig)},
      {"jpeg, XMP packet first", fixtures::JPEG(kLittle, /*xmp_first=*/true)},
      {"jpeg, EXIF after 120 kB", padded_jpeg},
      {"png", fixtures::PNG(kBig)},
      {"tiff, little-endian", kLittle},
      {"tiff, big-endian", kBig},
      {"heic", fixtures::Heif(kBig)},
      {"heic, no Exif header", fixtures::Heif(kLittle, {.lead = 0, .exif_header = false})},
      {"heic, wide boxes",
       fixtures::Heif(
           kLittle, {.iinf_version = 1, .infe_version = 3, .iloc_version = 2, .large_meta = true})},
      {"heic, iloc version 0", fixtures::Heif(kLittle, {.iloc_version = 0})},
      {"cr3", fixtures::SampleCr3()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Metadata from_memory = Read(c.bytes);
    Metadata from_file = ReadFile(WriteTemp("sample", c.bytes));

    ExpectSample(from_memory);
    // Both paths are compared as whole values, which also covers fields that ExpectSample does not
    // look at, such as nanoseconds.
    EXPECT_EQ(from_file, from_memory);
  }
}

TEST_F(ExifTest, CaptureTimeText) {
  struct Case {
    std::string_view text;
    std::string_view offset;
    std::optional<int64_t> want_unix;  // nullopt: no time
    int32_t want_offset = 0;
    std::string_view want_zone = "";
    int32_t want_nanoseconds = 0;
  };
  // Adding 8 hours gives 12:30:00 read as UTC, and subtracting the local 3 hours gives the instant
  // at which local clocks show it: 1688185800 + 28800 - 10800 = 1688203800.
  const int64_t kLocal = kSampleUnix + 8 * 3600 - kLocalOffset;  // 12:30:00 at +03:00
  // Accepted forms come first, then rejected texts. An offset text that is malformed ("+8:00",
  // "+0800", "z") does not reject the time but falls back to the local zone. The hour may have one
  // digit while the month may not, and a fraction longer than nine digits is cut, not rounded. An
  // offset moves the instant the opposite way: 12:30 at -05:30 is 18:00 UTC, 13.5 hours after the
  // sample's 04:30 UTC.
  const Case kCases[] = {
      {"2023:07:01 12:30:00", "+08:00", kSampleUnix, 8 * 3600, "+08:00"},
      {"2023:07:01 12:30:00", "-05:30", kSampleUnix + 13 * 3600 + 1800, -(5 * 3600 + 1800),
       "-05:30"},
      {"2023:07:01 12:30:00", "Z", kSampleUnix + 8 * 3600, 0, "Z"},
      {"2023:07:01 12:30:00", " +08:00\n", kSampleUnix, 8 * 3600, "+08:00"},
      {"  2023:07:01 12:30:00 ", "+08:00", kSampleUnix, 8 * 3600, "+08:00"},
      {"2023:07:01 12:30:00", "", kLocal, kLocalOffset, "Local"},
      {"2023:07:01 12:30:00", "+8:00", kLocal, kLocalOffset, "Local"},
      {"2023:07:01 12:30:00", "+0800", kLocal, kLocalOffset, "Local"},
      {"2023:07:01 12:30:00", "z", kLocal, kLocalOffset, "Local"},
      {"2023:07:01 12:30:00.25", "Z", kSampleUnix + 8 * 3600, 0, "Z", 250'000'000},
      {"2023:07:01 12:30:00,123456789123", "Z", kSampleUnix + 8 * 3600, 0, "Z", 123'456'789},
      {"2023:07:01 9:05:07", "Z", kSampleUnix + 4 * 3600 + 35 * 60 + 7, 0, "Z"},
      {"2024:02:29 00:00:00", "Z", 1709164800, 0, "Z"},
      {"0001:01:01 00:00:01", "Z", Time::kZeroUnixSeconds + 1, 0, "Z"},
      // Not the zero instant: midnight at +03:00 is three hours before it.
      {"0001:01:01 00:00:00", "", Time::kZeroUnixSeconds - kLocalOffset, kLocalOffset, "Local"},
      {"0001:01:01 00:00:00", "Z", std::nullopt},
      {"0000:00:00 00:00:00", "", std::nullopt},
      {"    :  :     :  :  ", "", std::nullopt},
      {"", "+08:00", std::nullopt},
      {" \t", "", std::nullopt},
      {"2023:02:29 10:00:00", "", std::nullopt},
      {"2023:04:31 10:00:00", "", std::nullopt},
      {"2023:13:01 10:00:00", "", std::nullopt},
      {"2023:07:01 24:00:00", "", std::nullopt},
      {"2023:07:01 12:60:00", "", std::nullopt},
      {"2023:07:01 12:30:60", "", std::nullopt},
      {"2023-07-01 12:30:00", "", std::nullopt},
      {"2023:07:01T12:30:00", "", std::nullopt},
      {"2023:07:01 12:30:00Z", "", std::nullopt},
      {"2023:07:01 12:30:00.", "", std::nullopt},
      {"2023:07:01 12:30", "", std::nullopt},
      {"2023:7:01 12:30:00", "", std::nullopt},
      {"2023:07:01 123:30:00", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" \"" << c.offset << '"');

    std::optional<Time> got = internal::ParseExifTime(c.text, c.offset);

    if (!c.want_unix) {
      // The streamed value is evaluated only when the expectation fails, which is when `got` holds
      // a time, so the dereference is valid.
      EXPECT_FALSE(got.has_value()) << got->unix_seconds;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->unix_seconds, *c.want_unix);
    EXPECT_EQ(got->utc_offset, c.want_offset);
    EXPECT_EQ(got->zone, c.want_zone);
    EXPECT_EQ(got->nanoseconds, c.want_nanoseconds);
  }
}

// The reader tries the original time, then the digitized one, then DateTime, and each goes only
// with its own offset tag. An unparsable text passes the turn to the next candidate instead of
// ending the search.
TEST_F(ExifTest, CaptureTimeCandidatesInOrder) {
  TiffWriter w(true);
  const Entry kDateTime = w.Ascii(tag::kDateTime, "2023:07:03 10:00:00");
  struct Case {
    std::string name;
    std::vector<Entry> ifd0, exif;
    int64_t want_unix;  // Time::kZeroUnixSeconds: no time
    std::string want_zone;
  };
  // The expected instants start here and subtract the offset: +02:00 gives two hours less, -01:00
  // one hour more. The DateTime row expects 3 July 10:00 UTC, which is two days later minus two
  // and a half hours.
  const int64_t kJuly1 = kSampleUnix + 8 * 3600;  // 2023-07-01 12:30:00 UTC
  const Case kCases[] = {
      {"original wins",
       {kDateTime},
       {w.Ascii(tag::kDateTimeOriginal, "2023:07:01 12:30:00"),
        w.Ascii(tag::kDateTimeDigitized, "2023:07:02 12:30:00"),
        w.Ascii(tag::kOffsetTimeOriginal, "+02:00")},
       kJuly1 - 2 * 3600,
       "+02:00"},
      {"all-zero original falls to digitized with its own offset",
       {kDateTime},
       {w.Ascii(tag::kDateTimeOriginal, "0000:00:00 00:00:00"),
        w.Ascii(tag::kOffsetTimeOriginal, "+02:00"),
        w.Ascii(tag::kDateTimeDigitized, "2023:07:01 12:30:00"),
        w.Ascii(tag::kOffsetTimeDigitized, "-01:00")},
       kJuly1 + 3600,
       "-01:00"},
      {"another candidate's offset does not apply",
       {},
       {w.Ascii(tag::kDateTimeOriginal, "2023:07:01 12:30:00"),
        w.Ascii(tag::kOffsetTimeDigitized, "-01:00")},
       kJuly1 - kLocalOffset,
       "Local"},
      {"DateTime with OffsetTime",
       {kDateTime},
       {w.Ascii(tag::kDateTimeOriginal, "garbage"), w.Ascii(tag::kOffsetTime, "Z")},
       kJuly1 + 2 * 86400 - 2 * 3600 - 1800,
       "Z"},
      {"none parses", {w.Ascii(tag::kDateTime, "")}, {}, Time::kZeroUnixSeconds, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Metadata m = Read(JPEGWith(true, c.ifd0, c.exif));

    // With no usable candidate the time stays at its default, so the last row expects the zero
    // instant and an empty zone name.
    EXPECT_EQ(m.captured_at.unix_seconds, c.want_unix);
    EXPECT_EQ(m.captured_at.zone, c.want_zone);
  }
}

// A position needs both coordinates, each with exactly three usable parts; one bad part drops the
// whole point instead of leaving half of it. Each row runs in both byte orders, since numerators
// and denominators are stored in the file's order.
TEST_F(ExifTest, GPSPosition) {
  using Parts = std::vector<std::pair<uint32_t, uint32_t>>;
  const Parts kLat = {{40, 1}, {26, 1}, {4614, 100}};
  const Parts kLon = {{79, 1}, {58, 1}, {5616, 100}};
  struct Row {
    std::string name;
    std::vector<Entry> gps;
    std::optional<Point> want;
  };
  for (bool little : {true, false}) {
    TiffWriter w(little);
    // Builds a GPS IFD from the sample coordinates unless other parts are given. An empty
    // reference leaves its tag out altogether, and an empty parts list means the default, so a
    // coordinate with no parts cannot be asked for here.
    auto fix = [&](std::string lat_ref, std::string lon_ref, const Parts& lat = {},
                   const Parts& lon = {}) {
      std::vector<Entry> out;
      if (!lat_ref.empty()) out.push_back(w.Ascii(tag::kGPSLatitudeRef, lat_ref));
      out.push_back(w.Rationals(tag::kGPSLatitude, lat.empty() ? kLat : lat));
      if (!lon_ref.empty()) out.push_back(w.Ascii(tag::kGPSLongitudeRef, lon_ref));
      out.push_back(w.Rationals(tag::kGPSLongitude, lon.empty() ? kLon : lon));
      return out;
    };
    // The sample lies west, so negating its longitude gives the positive eastern value; the rows
    // then apply the sign their references call for.
    const double kNorth = kSampleLatitude, kEast = -kSampleLongitude;
    // Latitude and longitude as SRATIONAL, as some Android phones write them.
    using SignedParts = std::vector<std::pair<int32_t, int32_t>>;
    const SignedParts kSignedLat = {{40, 1}, {26, 1}, {4614, 100}};
    const SignedParts kSignedLon = {{79, 1}, {58, 1}, {5616, 100}};
    // The references are fixed at S and E, so rows that keep a position expect a negative latitude
    // and a positive longitude.
    auto signed_fix = [&](const SignedParts& lat, const SignedParts& lon) {
      return std::vector<Entry>{
          w.Ascii(tag::kGPSLatitudeRef, "S"), w.SignedRationals(tag::kGPSLatitude, lat),
          w.Ascii(tag::kGPSLongitudeRef, "E"), w.SignedRationals(tag::kGPSLongitude, lon)};
    };
    std::vector<Entry> mixed_types = fix("N", "W");
    // Index 1 is the latitude because `fix` puts the latitude reference first when it is not
    // empty. Changing the order in `fix` would replace the wrong entry here.
    mixed_types[1] = w.SignedRationals(tag::kGPSLatitude, kSignedLat);
    std::vector<Entry> latitude_only = {w.Ascii(tag::kGPSLatitudeRef, "N"),
                                        w.Rationals(tag::kGPSLatitude, kLat)};
    // A reference counts only as a single letter in either case; a word such as "South" leaves the
    // value positive. Signed parts are refused for a negative sign anywhere, even in -40/-1, whose
    // quotient would be 40. The largest signed parts, INT32_MAX over INT32_MAX, make exactly one
    // degree. The signed-long row has 6 values of 4 bytes, the same 24 bytes as three rationals,
    // so its type alone must cause the rejection.
    const Row kRows[] = {
        {"north east", fix("N", "E"), Point{kNorth, kEast}},
        {"north west, lower case", fix("N", "w"), Point{kNorth, -kEast}},
        {"south east", fix("S", "E"), Point{-kNorth, kEast}},
        {"south west, lower case", fix("s", "w"), Point{-kNorth, -kEast}},
        {"no references", fix("", ""), Point{kNorth, kEast}},
        {"reference is a word", fix("South", "West"), Point{kNorth, kEast}},
        {"origin is kept", fix("N", "E", {{0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {0, 1}, {0, 1}}),
         Point{0, 0}},
        {"zero denominator drops the position", fix("N", "E", {{40, 1}, {26, 1}, {4614, 0}}),
         std::nullopt},
        {"two parts drop the position", fix("N", "E", {{40, 1}, {26, 1}}), std::nullopt},
        {"signed rationals without a negative part", signed_fix(kSignedLat, kSignedLon),
         Point{-kNorth, kEast}},
        {"signed latitude beside an unsigned longitude", mixed_types, Point{kNorth, -kEast}},
        {"signed rationals, the largest parts",
         signed_fix({{INT32_MAX, INT32_MAX}, {0, 1}, {0, 1}}, kSignedLon), Point{-1, kEast}},
        {"signed rationals, a negative numerator",
         signed_fix(kSignedLat, {{79, 1}, {-1, 1}, {5616, 100}}), std::nullopt},
        {"signed rationals, a negative denominator",
         signed_fix({{40, 1}, {26, 1}, {4614, -100}}, kSignedLon), std::nullopt},
        {"signed rationals, negative degrees and denominator",
         signed_fix({{-40, -1}, {26, 1}, {4614, 100}}, kSignedLon), std::nullopt},
        {"signed rationals, a zero denominator",
         signed_fix(kSignedLat, {{79, 1}, {58, 0}, {5616, 100}}), std::nullopt},
        {"signed rationals, two parts", signed_fix({{40, 1}, {26, 1}}, kSignedLon), std::nullopt},
        {"signed rationals, four parts",
         signed_fix(kSignedLat, {{79, 1}, {58, 1}, {5616, 100}, {0, 1}}), std::nullopt},
        {"signed longs are not rationals",
         {w.Ascii(tag::kGPSLatitudeRef, "N"),
          {tag::kGPSLatitude, 9, 6, std::string(24, '\1')},
          w.Ascii(tag::kGPSLongitudeRef, "E"),
          w.Rationals(tag::kGPSLongitude, kLon)},
         std::nullopt},
        {"latitude alone", latitude_only, std::nullopt},
    };
    for (const Row& r : kRows) {
      SCOPED_TRACE(r.name + (little ? ", II" : ", MM"));

      Metadata m = Read(JPEGWith(little, {w.Ascii(tag::kMake, "x")}, {}, r.gps));

      // Presence is compared before the values: a mismatch stops the test here, so the reads of
      // `m.gps` further down have a value behind them.
      ASSERT_EQ(m.gps.has_value(), r.want.has_value());
      if (!r.want) continue;
      EXPECT_DOUBLE_EQ(m.gps->latitude, r.want->latitude);
      EXPECT_DOUBLE_EQ(m.gps->longitude, r.want->longitude);
    }
  }
}

// Only a single SHORT from 1 to 8 is taken; anything else reads as 0, the value for an absent tag.
TEST_F(ExifTest, Orientation) {
  for (bool little : {true, false}) {
    TiffWriter w(little);
    Entry two_shorts = w.Short(tag::kOrientation, 6);
    // Raises just the count and leaves the value bytes as they were, so the entry still starts
    // with a valid 6 and is refused for its count alone.
    two_shorts.count = 2;
    struct Row {
      std::string name;
      Entry entry;
      uint16_t want;
    };
    const Row kRows[] = {
        {"1", w.Short(tag::kOrientation, 1), 1},   {"8", w.Short(tag::kOrientation, 8), 8},
        {"0", w.Short(tag::kOrientation, 0), 0},   {"9", w.Short(tag::kOrientation, 9), 0},
        {"LONG", w.Long(tag::kOrientation, 6), 0}, {"two SHORTs", two_shorts, 0},
    };
    for (const Row& r : kRows) {
      SCOPED_TRACE(r.name + (little ? ", II" : ", MM"));

      EXPECT_EQ(Read(w.Build({r.entry})).orientation, r.want);
    }
  }
}

TEST_F(ExifTest, Texts) {
  TiffWriter w(false);
  Entry undefined_type = w.Ascii(tag::kSoftware, "Lightroom");
  // The bytes stay those of a text and just the declared type changes. Type 7 is still read as
  // text, while type 13 on the lens entry is not, which leaves `lens` empty.
  undefined_type.type = 7;
  Entry unknown_type = w.Ascii(tag::kLensModel, "50mm");
  unknown_type.type = 13;
  // The first Make shows up only if the later one fails to overwrite it. The Model ends in C2 A0,
  // a UTF-8 no-break space, which must be trimmed like ordinary blanks.
  std::vector<Entry> ifd0 = {
      w.Ascii(tag::kMake, "  NIKON CORPORATION \t"),
      {tag::kModel, 2, 12, std::string("Z 6\xC2\xA0\0\0\0\0\0\0\0\0", 12)},
      w.Ascii(tag::kMake, "NIKON"),  // a repeated tag keeps its last entry
      undefined_type,
  };

  Metadata m = Read(w.Build(ifd0, {unknown_type}));

  EXPECT_EQ(m.make, "NIKON");
  EXPECT_EQ(m.model, "Z 6");
  EXPECT_EQ(m.software, "Lightroom");
  EXPECT_EQ(m.lens, "");
}

// An ASCII value ends at its first zero byte: some cameras write a count
// that runs past the terminator, and what follows it is not text.
TEST_F(ExifTest, TextEndsAtFirstZeroByte) {
  using std::string_literals::operator""s;
  struct Row {
    std::string name;
    std::string model;  // the Model value's bytes, its count their length
    std::string want;
  };
  // The `s` suffix keeps the zero bytes inside the literals; a plain literal would end at the
  // first one. Four-byte values such as "X1\0Z" sit in the IFD entry itself while longer ones are
  // stored elsewhere in the file, so both ways of fetching a value are covered.
  const Row kRows[] = {
      {"zero byte inside the count", "ION230\0F"s, "ION230"},
      {"zero byte then more text and zeros", "ION230\0F\0\0X"s, "ION230"},
      {"trailing zero bytes only", "ION230\0\0\0"s, "ION230"},
      {"no zero byte at all", "ION230", "ION230"},
      {"inline value, zero byte inside", "X1\0Z"s, "X1"},
      {"inline value without a zero byte", "X100", "X100"},
      {"blanks before the zero byte are trimmed", " ION 230 \0F"s, "ION 230"},
      {"nothing before the zero byte", "\0ION230"s, ""},
  };
  for (bool little : {true, false}) {
    TiffWriter w(little);
    for (const Row& r : kRows) {
      SCOPED_TRACE(r.name + (little ? ", II" : ", MM"));

      Metadata m = Read(
          JPEGWith(little, {w.Ascii(tag::kMake, "Maker"), w.AsciiBytes(tag::kModel, r.model)}));

      EXPECT_EQ(m.model, r.want);
      // Make stands beside the altered Model to show that an odd count there does not disturb its
      // neighbour.
      EXPECT_EQ(m.make, "Maker");
    }

    // Every other text the reader takes is cut the same way.
    SCOPED_TRACE(little ? "every text, II" : "every text, MM");
    std::vector<Entry> ifd0 = {
        w.AsciiBytes(tag::kMake, "Maker\0junk"s),
        w.AsciiBytes(tag::kSoftware, "v1.0\0\x01\x02"s),
        w.AsciiBytes(tag::kDateTime, "2023:07:02 08:00:00\0 garbage"s),
    };
    // Uncut, the offset "+08:00\0:00" would be malformed and the time would fall back to the local
    // zone, so the instant and zone checked below prove the cut.
    std::vector<Entry> exif = {
        w.AsciiBytes(tag::kDateTimeOriginal, "2023:07:01 12:30:00\0\xFF\xFF"s),
        w.AsciiBytes(tag::kOffsetTimeOriginal, "+08:00\0:00"s),
        w.AsciiBytes(tag::kLensModel, "RF50mm\0F1.8"s),
    };
    std::vector<Entry> gps = {
        w.AsciiBytes(tag::kGPSLatitudeRef, "S\0N"s),
        w.Rationals(tag::kGPSLatitude, {{1, 1}, {0, 1}, {0, 1}}),
        w.AsciiBytes(tag::kGPSLongitudeRef, "W\0\0E"s),
        w.Rationals(tag::kGPSLongitude, {{2, 1}, {0, 1}, {0, 1}}),
    };

    Metadata m = Read(JPEGWith(little, ifd0, exif, gps));

    EXPECT_EQ(m.make, "Maker");
    EXPECT_EQ(m.software, "v1.0");
    EXPECT_EQ(m.lens, "RF50mm");
    EXPECT_EQ(m.captured_at.unix_seconds, kSampleUnix);
    EXPECT_EQ(m.captured_at.zone, "+08:00");
    // Both references carry a second, opposite letter after the zero byte. Only the letter before
    // it may decide, which makes both coordinates negative.
    EXPECT_EQ(m.gps, (Point{-1, -2}));

    // The third candidate alone, with its offset cut likewise.
    Metadata third =
        Read(JPEGWith(little, {ifd0[2]}, {w.AsciiBytes(tag::kOffsetTime, "Z\0+01:00"s)}));
    // 2 July 08:00 UTC, counted from the sample's 1 July 04:30 UTC: one day and three and a half
    // hours.
    EXPECT_EQ(third.captured_at.unix_seconds, kSampleUnix + 86400 + 3 * 3600 + 1800);
    EXPECT_EQ(third.captured_at.zone, "Z");
  }
}

// A value that is too long or runs past the end of the file loses only itself. The Model entry
// after it must still be read, which tells skipping a value apart from giving up on the IFD.
TEST_F(ExifTest, IfdBounds) {
  TiffWriter w(true);
  // The ASCII count includes the terminating zero, so a text of 1 MiB needs 1 MiB + 1 bytes and
  // fails, while `max_make`, one character shorter, just fits.
  std::string huge_make(1 << 20, 'M');  // with its zero byte: one byte over 1 MiB
  std::string max_make(1 << 20, 'M');
  max_make.pop_back();  // exactly 1 MiB with its zero byte
  Entry outside = w.Ascii(tag::kSoftware, "far away text");

  std::string tiff_huge = w.Build({w.Ascii(tag::kMake, huge_make), w.Ascii(tag::kModel, "Z6")});
  std::string tiff_max = w.Build({w.Ascii(tag::kMake, max_make)});
  std::string tiff_outside = w.Build({outside, w.Ascii(tag::kModel, "Z6")});
  tiff_outside.resize(tiff_outside.size() - 10);  // cuts the Software text

  EXPECT_EQ(Read(tiff_huge).make, "");
  EXPECT_EQ(Read(tiff_huge).model, "Z6");
  EXPECT_EQ(Read(tiff_max).make, max_make);
  EXPECT_EQ(Read(tiff_outside).software, "");
  EXPECT_EQ(Read(tiff_outside).model, "Z6");
}

TEST_F(ExifTest, IfdEntryCount) {
  TiffWriter w(true);
  // The values are at most four bytes, zero included, so they sit inside their entries. A file cut
  // in the middle of the table therefore still holds the complete values of the entries before the
  // cut.
  std::vector<Entry> ifd0 = {w.Ascii(tag::kMake, "Nik"), w.Ascii(tag::kModel, "Z6"),
                             w.Short(tag::kOrientation, 3), w.Ascii(tag::kSoftware, "v1")};
  for (int i = 0; i < 5; ++i) ifd0.push_back(w.Short(999, 0));
  // Repeats the Software tag, so the result tells how far the reader got: "v2" when it reached the
  // tenth entry, "v1" when it stopped earlier.
  ifd0.push_back(w.Ascii(tag::kSoftware, "v2"));  // the 10th entry
  std::string tiff = w.Build(ifd0);

  // 8 header bytes, 2 count bytes and six entries of 12 make 82; the 5 more leave a seventh entry
  // incomplete. The six whole ones must still be used although the count says ten.
  std::string six_of_ten = tiff.substr(0, 8 + 2 + 6 * 12 + 5);
  std::string claims_5000 = tiff;
  // The count is the two bytes at offset 8, where IFD0 starts. The six-entry case shows that a
  // table cut short is still read, so the empty result for 5000 comes from the count itself.
  claims_5000.replace(8, 2, w.U16(5000));
  // Zero-filled entries give the claimed table room to exist, so this case tests that a count of
  // 4096 is accepted and not how truncation is handled.
  std::string claims_4096 = tiff + std::string(4096 * 12, '\0');
  claims_4096.replace(8, 2, w.U16(4096));
  std::string claims_0 = tiff;
  claims_0.replace(8, 2, w.U16(0));

  Metadata six = Read(six_of_ten);
  EXPECT_EQ(six.make, "Nik");
  EXPECT_EQ(six.model, "Z6");
  EXPECT_EQ(six.orientation, 3);
  EXPECT_EQ(six.software, "v1");
  EXPECT_EQ(Read(tiff).software, "v2");
  EXPECT_EQ(Read(claims_5000), Metadata{});
  EXPECT_EQ(Read(claims_4096).make, "Nik");
  EXPECT_EQ(Read(claims_0), Metadata{});
}

TEST_F(ExifTest, IfdPointers) {
  TiffWriter w(true);
  // IFD0 (at 8) holds only `pointer`; a GPS IFD at 26 and its rationals
  // (1°0'0") at 56 follow.
  auto tiff_with = [&](Entry pointer) {
    // The GPS IFD at 26 takes 2 count bytes, two entries of 12 and 4 bytes for the next-IFD
    // offset, so the rationals start at 26 + 30 = 56. Latitude and longitude both point there,
    // hence the equal coordinates.
    const uint32_t kPartsAt = 56;
    std::string parts = w.U32(1) + w.U32(1) + w.U32(0) + w.U32(1) + w.U32(0) + w.U32(1);
    std::string out = "II" + w.U16(42) + w.U32(8);
    // `pointer.value` must be exactly four bytes long; any other length would shift the GPS IFD
    // and the rationals away from the offsets written above.
    out += w.U16(1) + w.U16(pointer.tag) + w.U16(pointer.type) + w.U32(pointer.count) +
           pointer.value + w.U32(0);
    out += w.U16(2) + w.U16(tag::kGPSLatitude) + w.U16(5) + w.U32(3) + w.U32(kPartsAt) +
           w.U16(tag::kGPSLongitude) + w.U16(5) + w.U32(3) + w.U32(kPartsAt) + w.U32(0);
    return out + parts + parts;
  };
  const uint16_t kGPSPointer = 34853, kExifPointer = 34665;
  // 8 header bytes, then IFD0 with a 2-byte count, one 12-byte entry and a 4-byte next-IFD offset:
  // 8 + 18 = 26.
  const uint32_t kGPSAt = 26;

  EXPECT_EQ(Read(tiff_with(w.Long(kGPSPointer, kGPSAt))).gps, (Point{1, 1}));
  // Two SHORTs, 26 and 0, are in little-endian order the same four bytes as the LONG 26, and the
  // pointer is accepted in that form as well.
  EXPECT_EQ(Read(tiff_with({kGPSPointer, 3, 2, w.U16(kGPSAt) + w.U16(0)})).gps, (Point{1, 1}));
  // Eight bytes are not a pointer.
  EXPECT_FALSE(Read(tiff_with({kGPSPointer, 4, 2, w.U32(kGPSAt)})).gps.has_value());
  // The Exif IFD is IFD0 itself: read once as the Exif IFD, nothing more.
  EXPECT_EQ(Read(tiff_with(w.Long(kExifPointer, 8))), Metadata{});
}

TEST_F(ExifTest, JPEGSegments) {
  using fixtures::JPEG;
  using fixtures::JPEGSegment;
  const std::string kTiff = fixtures::SampleTiff(true);
  const std::string kExif = JPEGSegment(0xE1, std::string("Exif\0\0", 6) + kTiff);
  // Has the right Exif identifier but "XX" where the byte-order mark belongs. The search ends at
  // this block, so the intact one placed after it in the table is not used.
  const std::string kBrokenExif = JPEGSegment(0xE1, std::string("Exif\0\0XX*\0", 10));
  const std::string kScan = JPEGSegment(0xDA, std::string("\x01\x01\0\0\x3F\0", 6));
  struct Case {
    std::string name;
    std::string bytes;
    bool want_sample;
  };
  // In the junk row the parser skips FF D0 as a marker without a length, steps over 00 and 12 one
  // byte at a time, skips FF 01 and then meets the EXIF segment. The row with a segment past the
  // end still holds a whole Exif identifier; there is simply no TIFF header behind it. A file of
  // three bytes ends the loop at once, since one byte after the start marker cannot hold a marker.
  const Case kCases[] = {
      {"plain", "\xFF\xD8" + kExif, true},
      {"junk and restart markers before the segment",
       std::string("\xFF\xD8\xFF\xD0\x00\x12\xFF\x01", 8) + kExif, true},
      {"EXIF after the start of scan is not read", "\xFF\xD8" + kScan + kExif, false},
      {"no EXIF", JPEG(""), false},
      {"the first EXIF block decides, even when unreadable", "\xFF\xD8" + kBrokenExif + kExif,
       false},
      {"a length below 2 ends the search", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + kExif,
       false},
      {"a segment past the end",
       std::string("\xFF\xD8\xFF\xE1\xFF\xF0"
                   "Exif\0\0",
                   12),
       false},
      {"only the signature", "\xFF\xD8\xFF", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Metadata m = Read(c.bytes);

    if (c.want_sample) {
      ExpectSample(m);
    } else {
      // Compared with a default Metadata, so that a fact leaking into any field is noticed.
      EXPECT_EQ(m, Metadata{});
    }
  }
}

TEST_F(ExifTest, PNGChunks) {
  using fixtures::PNGChunk;
  const std::string kSignature = "\x89PNG\r\n\x1A\n";
  const std::string kExif = PNGChunk("eXIf", fixtures::SampleTiff(false));

  ExpectSample(Read(kSignature + PNGChunk("tEXt", "a\0b") + kExif));
  EXPECT_EQ(Read(kSignature + PNGChunk("IEND", "") + kExif), Metadata{});
  // The length has its top bit set. Read as a signed 32-bit number it would be -16 and move the
  // position back by 4 bytes; read as unsigned it steps past the end and finishes the walk.
  EXPECT_EQ(Read(kSignature + fixtures::BigEndian32(0xFFFFFFF0) + "tEXt" + kExif), Metadata{});
}

TEST_F(ExifTest, HeifExifItem) {
  const std::string kTiff = fixtures::SampleTiff(true);
  const std::string kSample = fixtures::Heif(kTiff);
  std::string exif_type_renamed = kSample;
  // Both names have four letters, so box sizes and offsets stay valid and only the search for an
  // Exif item fails.
  exif_type_renamed.replace(exif_type_renamed.find("Exif"), 4, "mime");
  struct Case {
    std::string name;
    std::string bytes;
    bool want_sample;
  };
  // A leading offset of 1000 points far beyond the 32 bytes that are examined, so the reader falls
  // back to scanning for a TIFF magic at positions 0 to 12. Ten blanks before the TIFF data push
  // it out of that range.
  const Case kCases[] = {
      // The offset misses, but a TIFF header sits within the first 16 bytes.
      {"leading offset wrong", fixtures::Heif(kTiff, {.lead = 1000}), true},
      // Neither: the TIFF data starts beyond byte 12.
      {"no TIFF header near the start",
       fixtures::Heif(std::string(10, ' ') + kTiff, {.lead = 1000}), false},
      {"no Exif item", exif_type_renamed, false},
      {"truncated item", kSample.substr(0, kSample.size() - kTiff.size() + 20), false},
      {"no meta box", kSample.substr(0, 24) + fixtures::Box("mdat", "x"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Metadata m = Read(c.bytes);

    if (c.want_sample) {
      ExpectSample(m);
    } else {
      EXPECT_EQ(m.make, "");
      EXPECT_TRUE(m.captured_at.IsZero());
    }
  }
}

TEST_F(ExifTest, Cr3CommentBoxes) {
  using fixtures::CanonComment;
  TiffWriter w(true);
  fixtures::CameraTags tags = fixtures::SampleTags(w);
  std::string cmt1 = CanonComment("CMT1", w.Build(tags.ifd0));
  std::string cmt2 = CanonComment("CMT2", w.Build(tags.exif));
  std::string cmt4 = CanonComment("CMT4", w.Build(tags.gps));
  // Carries nothing but Make. Model and capture time keeping their first values shows that a later
  // box overwrites single tags and does not reset the rest.
  std::string later_make = CanonComment("CMT1", w.Build({w.Ascii(tag::kMake, "Later")}));
  std::string other = CanonComment("CMT3", w.Build({w.Ascii(tag::kMake, "Makernote")}));

  // Two metadata boxes: the second's values overwrite the first's.
  std::string two_boxes = fixtures::Cr3({cmt1, cmt2, cmt4});
  // The sixteen 'u' bytes fill the place of the box's identifier, which the reader skips without
  // comparing it to anything.
  std::string second = fixtures::Box("uuid", std::string(16, 'u') + later_make);
  // A box's size field sits four bytes before its type, so this inserts between two boxes and not
  // inside one.
  two_boxes.insert(two_boxes.find("mvhd") - 4, second);
  Metadata overwritten = Read(two_boxes);
  EXPECT_EQ(overwritten.make, "Later");
  EXPECT_EQ(overwritten.model, "EOS R5");
  EXPECT_EQ(overwritten.captured_at.unix_seconds, kSampleUnix);

  // CMT2 and CMT4 without a CMT1 in the same payload are not read.
  EXPECT_EQ(Read(fixtures::Cr3({cmt2, cmt4})), Metadata{});
  // A CMT3 box is passed over, so its Make cannot replace the one from CMT1.
  EXPECT_EQ(Read(fixtures::Cr3({cmt1, other})).make, "Canon");
}

TEST_F(ExifTest, Cr3PayloadIsReadUpTo16MiB) {
  TiffWriter w(true);
  fixtures::CameraTags tags = fixtures::SampleTags(w);
  std::string cmt1 = fixtures::CanonComment("CMT1", w.Build(tags.ifd0));
  std::string cmt2 = fixtures::CanonComment("CMT2", w.Build(tags.exif));
  // With its 8-byte header the filler is exactly 16 MiB, the most that is loaded of one payload.
  // Placed before CMT2 it pushes that box out of reach; placed after it, nothing of interest is
  // lost.
  std::string filler = fixtures::Box("free", std::string((16 << 20) - 8, '\0'));

  Metadata near = Read(fixtures::Cr3({cmt1, cmt2, filler}));
  Metadata beyond = Read(fixtures::Cr3({cmt1, filler, cmt2}));

  EXPECT_EQ(near.captured_at.unix_seconds, kSampleUnix);
  EXPECT_EQ(beyond.make, "Canon");
  // Lens and original time come from CMT2, so an empty lens shows that box was not reached, while
  // Make proves that CMT1 before the filler still counts.
  EXPECT_EQ(beyond.lens, "");
  // Only IFD0's DateTime is left: 2023:07:02 08:00:00 local.
  EXPECT_EQ(beyond.captured_at.zone, "Local");
}

TEST_F(ExifTest, MoviesGiveNothing) {
  // Movie times belong to the container readers; this reader keeps to EXIF.
  EXPECT_EQ(Read(fixtures::Movie("isom")), Metadata{});
  // Both brands get through the signature check and have their movie box walked; the complete
  // Metadata must still equal the default one.
  EXPECT_EQ(Read(fixtures::Movie("qt  ")), Metadata{});
}

TEST_F(ExifTest, BoxSizes) {
  const std::string kHeif = fixtures::Heif(fixtures::SampleTiff(true));
  // Size 0: the last box runs to the end of the file.
  std::string to_end = kHeif;
  // Steps back from the type to the box's size field, so the position marks the start of the box
  // for both changes below.
  size_t meta_at = to_end.find("meta") - 4;
  std::string meta_and_rest = to_end.substr(meta_at);
  std::string open_ended =
      to_end.substr(0, meta_at) + fixtures::BigEndian32(0) + meta_and_rest.substr(4);

  EXPECT_EQ(Read(open_ended).make, "Canon");
  // A box of 4 bytes before the meta box ends the walk.
  std::string short_box = kHeif;
  // The smallest box is its own 8-byte header, so a size of 4 is invalid. The walk stops there and
  // never reaches the intact meta box behind it.
  short_box.insert(meta_at, fixtures::BigEndian32(4) + "free");
  EXPECT_EQ(Read(short_box), Metadata{});
}

TEST_F(ExifTest, FilesThatCannotBeRead) {
  std::string fifo = Scratch() + "/photo.jpg.fifo";
  ::unlink(fifo.c_str());
  // Asserted, because without a real FIFO the check further down would only repeat the
  // missing-file case.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(ReadFile(Scratch() + "/missing.jpg"), Metadata{});
  // Here the path is a directory: opening it for reading can succeed, but its bytes cannot be
  // read, which must end in an empty result as well.
  EXPECT_EQ(ReadFile(Scratch()), Metadata{});
  EXPECT_EQ(ReadFile(fifo), Metadata{});  // returns at once: no writer is awaited
  EXPECT_EQ(ReadFile(WriteTemp("empty.jpg", "")), Metadata{});
  EXPECT_EQ(Read(std::string_view()), Metadata{});
  // Six bytes that match no known signature. The checks needing eight bytes are skipped for a file
  // this short.
  EXPECT_EQ(Read("GIF89a"), Metadata{});
}

}  // namespace
}  // namespace korvalin::exif
