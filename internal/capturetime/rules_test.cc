/*
 * Checks the capture-time rules against real images and videos written to a temporary tree, with
 * resolver, reader and hasher wrapped so that calls can be counted or made to fail. The fixture
 * builds the tree and hands out Rules that point at its claim and processed tables; the
 * table-driven tests fill those tables, reset the counters they check, run one rule and compare
 * time, source and camera. Zone-dependent results are run under a fixed time zone, since local
 * EXIF times and backup dates change with it. Date directories are also tested directly, without
 * files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/capturetime/capturetime.h"
#include "internal/capturetime/capturetime_testing.h"
#include "internal/exif/exif_testing.h"
#include "internal/scan/scan.h"

namespace korvalin::capturetime {
namespace {

namespace fx = exif::fixtures;
using fixtures::ScopedTimeZone;
using fixtures::SetModTime;
using fixtures::TempDir;
using std::chrono::seconds;

// The file's time and the walk's time differ on purpose, so a result shows which of the two was
// used.
constexpr int64_t kMtime = 1600000000;      // the file's own modification time
constexpr int64_t kWalkMtime = 1500000000;  // what the walk saw
constexpr int64_t kExifTime = 1688185800;   // 2023-07-01 12:30:00 +08:00
constexpr int64_t kClaim = 1234567890;

const base::Error ErrOutside = base::Error::Fixed("路径 \"Other/x\" 不属于任何已配置的扫描根");

// Builds the metadata shared by the camera images. Without the offset the time is read in the
// local zone; without the time the offset alone yields none. The southern reference makes the
// latitude come out as -33, as kCanonFacts expects.
std::string CameraTiff(bool with_time, bool with_offset = true) {
  fx::TiffWriter w(true);
  std::vector<fx::Entry> exif_ifd = {w.Ascii(fx::kLensModel, "RF24-105mm")};
  if (with_time) exif_ifd.push_back(w.Ascii(fx::kDateTimeOriginal, "2023:07:01 12:30:00"));
  if (with_offset) exif_ifd.push_back(w.Ascii(fx::kOffsetTimeOriginal, "+08:00"));
  return w.Build(
      {w.Ascii(fx::kMake, "Canon"), w.Ascii(fx::kModel, "EOS R5"),
       w.Ascii(fx::kSoftware, "Firmware 1.8.1")},
      exif_ifd,
      {w.Ascii(fx::kGPSLatitudeRef, "S"), w.Rationals(fx::kGPSLatitude, {{33, 1}, {0, 1}, {0, 1}}),
       w.Ascii(fx::kGPSLongitudeRef, "E"),
       w.Rationals(fx::kGPSLongitude, {{151, 1}, {0, 1}, {0, 1}})});
}

// The tool prints the hex digest first and the file name after it, so the first 64 characters are
// the digest. Failure gives an empty string, which ClaimTakenAt takes as no digest; the
// "unreadable file" case relies on that.
std::string SHA256(const std::string& path) {
  base::ProcessOptions options;
  options.argv = {"sha256sum", path};
  auto result = base::RunProcess(options);
  if (!result || !result->Ok()) return "";
  return result->out.substr(0, 64);
}

// A tree of real files under one anonymous root, and the run's tables.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("Trips/exif.jpg", fx::JPEG(CameraTiff(true)));
    // No offset, so the expected time moves with the zone the test sets.
    Put("Trips/local.jpg", fx::JPEG(CameraTiff(true, false)));
    Put("Trips/bare.jpg", fx::JPEG(""));
    // Has a camera but no time, to show that the camera survives when the time comes from
    // elsewhere.
    Put("Trips/camera.jpg", fx::JPEG(CameraTiff(false)));
    // Only the first name is a valid date directory; the other two must fall back to the file's
    // time.
    for (std::string_view dir : {"2023-07-14", "2023-7-14", "2023_07_14"}) {
      Put("Backups/" + std::string(dir) + "/shot.png", fx::PNG(""));
    }
    // An embedded time inside a date directory, so that the two sources compete.
    Put("Backups/2023-07-14/exif.jpg", fx::JPEG(CameraTiff(true, false)));
    for (std::string_view video : {"Trips/clip.mp4", "Trips/IMG_1.MOV", "Trips/far.MOV"}) {
      const char* created = video == "Trips/far.MOV" ? "2023-07-02T00:30:01Z"   // 20 h later
                                                     : "2023-07-01T04:30:01Z";  // 1 s later
      ASSERT_EQ(fixtures::MakeVideo(dir_.Path() + "/" + std::string(video), created, 2.0), "");
    }
    // IMG_1 and far are pairs with a reliable time on both sides, 1 s and 20 h apart. The guess
    // pair has a still without EXIF, so only its video has a reliable time.
    Put("Trips/IMG_1.JPG", fx::JPEG(CameraTiff(true)));
    Put("Trips/far.JPG", fx::JPEG(CameraTiff(true)));
    Put("Trips/guess.JPG", fx::JPEG(""));
    ASSERT_EQ(fixtures::MakeVideo(dir_.Path() + "/Trips/guess.MOV", "2023-07-02T00:30:01Z"), "");
  }

  void Put(const std::string& rel, std::string_view bytes) {
    const std::string path = dir_.Write(rel, bytes);
    // Set after the write, which would otherwise leave the current time. A failed ASSERT in this
    // helper returns from Put alone; SetUp carries on, with the failure recorded.
    ASSERT_TRUE(SetModTime(path, kMtime));
  }

  std::string Abs(std::string_view rel) const { return dir_.Path() + "/" + std::string(rel); }

  // The lambdas hold `this` and the tables are passed by pointer, so a test may change claims_ or
  // processed_ after making the Rules and the change is seen. The Rules must not outlive the
  // fixture.
  Rules MakeRules() {
    return Rules{
        .resolve = [this](std::string_view rel) -> base::Result<std::string> {
          ++resolves_;
          // Stands for a path that belongs to no scan root; the error is kept as a constant so a
          // test can recognise it when it comes back.
          if (rel.starts_with("Other/")) return std::unexpected(ErrOutside);
          return Abs(rel);
        },
        .capture =
            [this](const std::string& path) {
              ++captures_;
              return Capture(path);
            },
        .claims = &claims_,
        .processed = &processed_,
        .file_digest = [this](const std::string& path) -> base::Result<std::string> {
          // Counted before the failure check, so a failed attempt at hashing shows up as 1 too.
          ++digests_;
          if (fail_digest_) return base::Fail("open " + path + ": permission denied");
          return SHA256(path);
        },
    };
  }

  // The default id "f1" is the key under which tests store this file's digest in processed_.
  PrimaryFile Primary(std::string_view rel, std::string file_id = "f1") const {
    return PrimaryFile{
        .catalog_path = std::string(rel), .file_id = std::move(file_id), .mod_time = kWalkMtime};
  }

  TempDir dir_;
  std::map<std::string, int64_t> claims_;
  std::map<std::string, state::ProcessedMember> processed_;
  bool fail_digest_ = false;
  // The counters keep adding up across calls, so a test that compares them in a loop must reset
  // them for each case.
  int resolves_ = 0;
  int captures_ = 0;
  int digests_ = 0;
};

state::CameraFacts CameraOf(std::string make, std::string model, std::string lens,
                            std::string software,
                            std::optional<state::Point> location = std::nullopt) {
  state::CameraFacts facts;
  facts.make = std::move(make);
  facts.model = std::move(model);
  facts.lens = std::move(lens);
  facts.software = std::move(software);
  facts.location = location;
  return facts;
}

state::AssetFacts FactsOf(int64_t taken_at, std::string time_source, state::CameraFacts camera) {
  state::AssetFacts facts;
  facts.taken_at = taken_at;
  facts.time_source = std::move(time_source);
  facts.camera = std::move(camera);
  return facts;
}

state::ProcessedMember WithDigest(std::string sha256) {
  state::ProcessedMember member;
  member.sha256 = std::move(sha256);
  return member;
}

exif::Time At(int64_t unix_seconds) {
  exif::Time t;
  t.unix_seconds = unix_seconds;
  return t;
}

// What a reading of CameraTiff must yield, whatever its time flags; change the two together.
const state::CameraFacts kCanonFacts =
    CameraOf("Canon", "EOS R5", "RF24-105mm", "Firmware 1.8.1", state::Point{-33, 151});

void ExpectCamera(const state::CameraFacts& got, const state::CameraFacts& want) {
  EXPECT_EQ(got.make, want.make);
  EXPECT_EQ(got.model, want.model);
  EXPECT_EQ(got.lens, want.lens);
  EXPECT_EQ(got.software, want.software);
  // ASSERT rather than EXPECT: if just one side had a location, the code below could dereference
  // an empty optional.
  ASSERT_EQ(got.location.has_value(), want.location.has_value());
  if (got.location) {
    EXPECT_DOUBLE_EQ(got.location->latitude, want.location->latitude);
    EXPECT_DOUBLE_EQ(got.location->longitude, want.location->longitude);
  }
}

TEST_F(RulesTest, FreshDecisionUnderTwoZones) {
  struct Zone {
    const char* tz;
    int32_t offset;  // seconds east of UTC in July 2023
  };
  // The two zones lie on either side of UTC, so a sign error in the offset or a missing conversion
  // fails in at least one of them.
  for (const Zone& zone : {Zone{"Asia/Shanghai", 8 * 3600}, Zone{"America/New_York", -4 * 3600}}) {
    SCOPED_TRACE(zone.tz);
    // Must be in place before any decision is made, as both local EXIF times and backup noons are
    // worked out in the process's zone.
    ScopedTimeZone tz(zone.tz);
    // 1688214600 is 12:30 UTC. Shanghai gives 1688214600 - 28800 = 1688185800, the same as
    // kExifTime; New York gives 1688214600 + 14400 = 1688229000. Only the New York round therefore
    // tells a time with an offset from a local one.
    const int64_t local_noon_thirty = 1688214600 - zone.offset;  // 2023-07-01 12:30 local
    // 1689336000 is noon UTC on that day: 1689307200 in Shanghai and 1689350400 in New York.
    const int64_t backup_noon = 1689336000 - zone.offset;        // 2023-07-14 12:00 local
    const state::CameraFacts no_camera;

    struct Case {
      std::string_view name;
      std::string_view path;
      int64_t want_time;
      std::string_view want_source;
      state::CameraFacts want_camera;
    };
    const Case kCases[] = {
        {"exif with offset", "Trips/exif.jpg", kExifTime, "exif", kCanonFacts},
        {"exif in the local zone", "Trips/local.jpg", local_noon_thirty, "exif", kCanonFacts},
        {"exif beats the date directory", "Backups/2023-07-14/exif.jpg", local_noon_thirty, "exif",
         kCanonFacts},
        {"container", "Trips/clip.mp4", kExifTime + 1, "container", no_camera},
        // The fresh file time, not the walk's, once the reader found one.
        {"no exif: file time", "Trips/bare.jpg", kMtime, "mtime-guess", no_camera},
        {"exif without a time keeps its camera", "Trips/camera.jpg", kMtime, "mtime-guess",
         kCanonFacts},
        {"file gone: the walk's time", "Trips/gone.jpg", kWalkMtime, "mtime-guess", no_camera},
        {"date directory", "Backups/2023-07-14/shot.png", backup_noon, "backup-date", no_camera},
        {"date directory, file gone", "Backups/2023-07-14/gone.png", backup_noon, "backup-date",
         no_camera},
        {"unpadded date", "Backups/2023-7-14/shot.png", kMtime, "mtime-guess", no_camera},
        {"underscored date", "Backups/2023_07_14/shot.png", kMtime, "mtime-guess", no_camera},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);

      // No stored facts, so the fresh path is taken; claims_ is empty here, which leaves the date
      // directory as the only rival to a guess.
      base::Result<AssetTime> got = MakeRules().DecideAssetTime(Primary(c.path), nullptr, false);

      // Stops the test before the result is dereferenced below.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->taken_at, c.want_time);
      EXPECT_EQ(got->time_source, c.want_source);
      ExpectCamera(got->camera, c.want_camera);
    }
  }
}

TEST_F(RulesTest, FreshDecisionFailsWhenThePathDoesNotResolve) {
  base::Result<AssetTime> got = MakeRules().DecideAssetTime(Primary("Other/x.jpg"), nullptr, false);

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrOutside));
  // The error must be returned before the reader is called.
  EXPECT_EQ(captures_, 0);
}

TEST_F(RulesTest, Claims) {
  // In UTC the noon of 2023-07-14 is 1689336000 with no offset to subtract.
  ScopedTimeZone tz("UTC");
  const std::string png = "Backups/2023-07-14/shot.png";
  const std::string digest = SHA256(Abs(png));
  // SHA256 returns an empty string on failure; stopping here keeps the cases below from running
  // with a useless key.
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const int64_t kBackupNoon = 1689336000;

  struct Case {
    std::string_view name;
    std::string_view path;
    std::map<std::string, int64_t> claims;
    // When unset, f1 is missing from processed_ and the digest has to be computed.
    std::optional<std::string> stored_digest;  // of file f1
    bool fail_digest;
    int64_t want_time;
    std::string_view want_source;
    // Tells apart cases with the same time and source: 0 means the digest was stored or not
    // needed, 1 means the file was hashed.
    int want_digests;  // files hashed
  };
  // The cases follow ClaimTakenAt's early exits. digest.substr(1) has 63 characters, so it is
  // dropped and the file hashed. A stored digest with no matching claim falls to the date
  // directory without hashing. Claims of 0 and -1 are refused after hashing while 1 is accepted,
  // which fixes the limit at greater than zero. The last two cases offer a matching claim that an
  // embedded time must beat.
  const Case kCases[] = {
      {"no claims: nothing hashed", png, {}, std::nullopt, false, kBackupNoon, "backup-date", 0},
      {"claim beats the date directory",
       png,
       {{digest, kClaim}},
       std::nullopt,
       false,
       kClaim,
       "photokit",
       1},
      {"claim beats a file time",
       "Trips/bare.jpg",
       {{SHA256(Abs("Trips/bare.jpg")), kClaim}},
       std::nullopt,
       false,
       kClaim,
       "photokit",
       1},
      {"stored digest, lower-cased, saves the hashing",
       png,
       {{digest, kClaim}},
       upper,
       false,
       kClaim,
       "photokit",
       0},
      {"stored digest of another length is ignored",
       png,
       {{digest, kClaim}},
       digest.substr(1),
       false,
       kClaim,
       "photokit",
       1},
      {"stored digest without a claim",
       png,
       {{"x", kClaim}},
       digest,
       false,
       kBackupNoon,
       "backup-date",
       0},
      {"claim of 0", png, {{digest, 0}}, std::nullopt, false, kBackupNoon, "backup-date", 1},
      {"negative claim", png, {{digest, -1}}, std::nullopt, false, kBackupNoon, "backup-date", 1},
      {"claim of 1 s", png, {{digest, 1}}, std::nullopt, false, 1, "photokit", 1},
      {"hashing fails", png, {{digest, kClaim}}, std::nullopt, true, kBackupNoon, "backup-date", 1},
      {"unreadable file",
       "Backups/2023-07-14/gone.png",
       {{digest, kClaim}},
       std::nullopt,
       false,
       kBackupNoon,
       "backup-date",
       1},
      {"exif time: claims not consulted",
       "Trips/exif.jpg",
       {{SHA256(Abs("Trips/exif.jpg")), kClaim}},
       std::nullopt,
       false,
       kExifTime,
       "exif",
       0},
      {"container time: claims not consulted",
       "Trips/clip.mp4",
       {{SHA256(Abs("Trips/clip.mp4")), kClaim}},
       std::nullopt,
       false,
       kExifTime + 1,
       "container",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    claims_ = c.claims;
    // Otherwise the digest stored for f1 by an earlier case would spare this one its hashing.
    processed_.clear();
    if (c.stored_digest) processed_["f1"] = WithDigest(*c.stored_digest);
    // Holds the right digest under the wrong id: a lookup that ignored the id would find it and
    // hash nothing, failing the cases that want 1.
    processed_["f2"] = WithDigest(digest);  // another file's digest
    fail_digest_ = c.fail_digest;
    digests_ = 0;

    base::Result<AssetTime> got = MakeRules().DecideAssetTime(Primary(c.path), nullptr, false);

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->taken_at, c.want_time);
    EXPECT_EQ(got->time_source, c.want_source);
    EXPECT_EQ(digests_, c.want_digests);
  }
}

TEST_F(RulesTest, ClaimTakenAtWithoutADigestFunction) {
  claims_ = {{SHA256(Abs("Trips/bare.jpg")), kClaim}};
  Rules rules = MakeRules();
  // An empty std::function makes the missing-hasher branch return no claim instead of throwing.
  rules.file_digest = {};

  EXPECT_FALSE(rules.ClaimTakenAt("f1", Abs("Trips/bare.jpg")).has_value());

  // The same Rules sees the new entry through its pointer to processed_, and a stored digest needs
  // no hasher.
  processed_["f1"] = WithDigest(claims_.begin()->first);
  EXPECT_EQ(rules.ClaimTakenAt("f1", Abs("Trips/bare.jpg")), kClaim);
}

TEST_F(RulesTest, Reuse) {
  // Make, model and software are blank so the repair can fill them, while lens and location differ
  // from the file's own values, so overwriting them would be noticed.
  const state::CameraFacts stored_camera = CameraOf("", "", "Old lens", "", state::Point{1, 2});
  struct Case {
    std::string_view name;
    std::string_view path;
    std::optional<state::AssetFacts> stored;
    bool reusable;
    int64_t want_time;
    std::string_view want_source;
    state::CameraFacts want_camera;
    // How often the reader runs: 0 when the stored facts suffice or the path does not resolve, 1
    // for a repair or a fresh decision.
    int want_captures;
  };
  // The stored time of 42 matches no file, so seeing it again proves reuse. In the last two cases
  // one of the two conditions for reuse is missing: first the flag is false, then the flag is true
  // but there are no facts. Both must read the file and return kExifTime.
  const Case kCases[] = {
      {"stored software: taken as it is, nothing read", "Trips/exif.jpg",
       FactsOf(42, "backup-date", CameraOf("", "", "", "App 1")), true, 42, "backup-date",
       CameraOf("", "", "", "App 1"), 0},
      {"empty software repaired; lens and location untouched", "Trips/exif.jpg",
       FactsOf(42, "mtime-guess", stored_camera), true, 42, "mtime-guess",
       CameraOf("Canon", "EOS R5", "Old lens", "Firmware 1.8.1", state::Point{1, 2}), 1},
      {"repair keeps a stored make and model", "Trips/exif.jpg",
       FactsOf(42, "exif", CameraOf("Nikon", "Z9", "", "")), true, 42, "exif",
       CameraOf("Nikon", "Z9", "", "Firmware 1.8.1"), 1},
      {"repair from a file without software", "Trips/bare.jpg",
       FactsOf(42, "exif", CameraOf("Nikon", "", "", "")), true, 42, "exif",
       CameraOf("Nikon", "", "", ""), 1},
      {"repair skipped when the path does not resolve", "Other/x.jpg",
       FactsOf(42, "exif", stored_camera), true, 42, "exif", stored_camera, 0},
      {"changed file: decided afresh", "Trips/exif.jpg",
       FactsOf(42, "mtime-guess", CameraOf("", "", "", "App 1")), false, kExifTime, "exif",
       kCanonFacts, 1},
      {"no stored facts (older rules or a new asset): decided afresh", "Trips/exif.jpg",
       std::nullopt, true, kExifTime, "exif", kCanonFacts, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    captures_ = 0;

    // The pointer refers into the case table, which outlives the call; nullptr stands for an asset
    // without stored facts.
    base::Result<AssetTime> got =
        MakeRules().DecideAssetTime(Primary(c.path), c.stored ? &*c.stored : nullptr, c.reusable);

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->taken_at, c.want_time);
    EXPECT_EQ(got->time_source, c.want_source);
    ExpectCamera(got->camera, c.want_camera);
    EXPECT_EQ(captures_, c.want_captures);
  }
}

TEST_F(RulesTest, RunCaptureFunctionReplacesTheReader) {
  Rules rules = MakeRules();
  rules.capture = [](const std::string&) {
    // The source is one the rules do not know, so it is recorded as a guess, yet the time 7 is
    // kept. With no claims and a parent folder named "Trips", neither fallback replaces it.
    return Result{.time = At(7), .source = "something else"};
  };

  base::Result<AssetTime> got = rules.DecideAssetTime(Primary("Trips/exif.jpg"), nullptr, false);

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->taken_at, 7);
  EXPECT_EQ(got->time_source, "mtime-guess");
}

TEST_F(RulesTest, ReliableCapture) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::optional<int64_t> want;  // nullopt: not reliable
  };
  const Case kCases[] = {
      {"exif", "Trips/exif.jpg", kExifTime},
      {"container", "Trips/clip.mp4", kExifTime + 1},
      {"file time never counts", "Trips/bare.jpg", std::nullopt},
      {"exif camera without a time", "Trips/camera.jpg", std::nullopt},
      {"file gone", "Trips/gone.jpg", std::nullopt},
      {"path outside every root", "Other/x.jpg", std::nullopt},
      {"empty path", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    ReliableTime got = MakeRules().ReliableCapture(c.path);

    EXPECT_EQ(got.reliable, c.want.has_value());
    // An unreliable answer must also carry the default time, so that no file time leaks out
    // through the field.
    EXPECT_EQ(got.time, c.want ? scan::CaptureTime(seconds(*c.want)) : scan::CaptureTime{});
  }

  // The loop above has raised the counter, so it is cleared to show that an empty path returns
  // before the resolver is called.
  resolves_ = 0;
  MakeRules().ReliableCapture("");
  EXPECT_EQ(resolves_, 0);

  // An "exif" or "container" answer with the zero time is no time at all.
  for (std::string_view source : {kSourceExif, kSourceContainer}) {
    Rules rules = MakeRules();
    // Leaves the time at its default and sets just the source, which on its own must not make the
    // capture reliable.
    rules.capture = [&](const std::string&) { return Result{.source = std::string(source)}; };
    EXPECT_FALSE(rules.ReliableCapture("Trips/exif.jpg").reliable);
  }
}

TEST_F(RulesTest, MotionClockAndLivePairs) {
  const auto asset = [](std::string stem, std::vector<std::string> members) {
    return scan::LogicalAsset::SubAsset(std::move(stem), std::move(members));
  };
  struct Case {
    std::string_view name;
    scan::LogicalAsset asset;
    // A positive number replaces the measured length; 0 makes the replacement report nothing,
    // which stands for an unknown duration.
    std::optional<int64_t> native_millis;  // nullopt: the real bridge
    std::chrono::nanoseconds want_duration;
    std::optional<int64_t> want_time;  // nullopt: not reliable
    // Left unset where there is no live video to pair, or where its path does not resolve.
    std::optional<bool> want_pair;     // with the asset's still; nullopt: not checked
  };
  // The videos of 4000 and 4001 ms fix the longest accepted length at 4 s inclusive. With both
  // times reliable, 1 s apart confirms the pair and 20 h apart refutes it: the video's time is
  // then kExifTime + 72000 + 1. The guess pair is just as far from its EXIF-based neighbours but
  // is confirmed, since its still has no reliable time to compare. An unknown duration does not
  // refute a pair either.
  const Case kCases[] = {
      {"live photo 1 s apart", asset("Trips/IMG_1", {"Trips/IMG_1.JPG", "Trips/IMG_1.MOV"}),
       std::nullopt, seconds(2), kExifTime + 1, true},
      {"video too long", asset("Trips/IMG_1", {"Trips/IMG_1.JPG", "Trips/IMG_1.MOV"}), 4001,
       std::chrono::milliseconds(4001), kExifTime + 1, false},
      {"video of exactly 4 s", asset("Trips/IMG_1", {"Trips/IMG_1.JPG", "Trips/IMG_1.MOV"}), 4000,
       seconds(4), kExifTime + 1, true},
      {"reliable times 20 h apart", asset("Trips/far", {"Trips/far.JPG", "Trips/far.MOV"}),
       std::nullopt, seconds(2), kExifTime + 20 * 3600 + 1, false},
      {"a still's file time never refutes",
       asset("Trips/guess", {"Trips/guess.JPG", "Trips/guess.MOV"}), std::nullopt, seconds(1),
       kExifTime + 20 * 3600 + 1, true},
      {"duration unknown", asset("Trips/IMG_1", {"Trips/IMG_1.JPG", "Trips/IMG_1.MOV"}), 0,
       seconds(0), kExifTime + 1, true},
      {"live video outside every root", asset("Other/IMG", {"Other/IMG.JPG", "Other/IMG.MOV"}),
       std::nullopt, seconds(0), std::nullopt, std::nullopt},
      {"no live video", asset("Trips/exif", {"Trips/exif.jpg"}), std::nullopt, seconds(0),
       std::nullopt, std::nullopt},
      {"a video alone is no live video", asset("Trips/clip", {"Trips/clip.mp4"}), std::nullopt,
       seconds(0), std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rules rules = MakeRules();
    if (c.native_millis) {
      rules.durations.native = [&](const std::string&) -> std::optional<int64_t> {
        if (*c.native_millis <= 0) return std::nullopt;
        return *c.native_millis;
      };
      // With ffprobe not to be found, the file's real length of 2 s cannot stand in when the
      // native function reports nothing, and the duration stays 0.
      rules.durations.look_path = [](const std::string&) -> base::Result<std::string> {
        return base::Fail("exec: \"ffprobe\": executable file not found in $PATH");
      };
    }

    MotionClock clock = rules.MotionClockOf(c.asset);

    EXPECT_EQ(clock.duration, c.want_duration);
    EXPECT_EQ(clock.capture.reliable, c.want_time.has_value());
    if (c.want_time) {
      EXPECT_EQ(clock.capture.time, scan::CaptureTime(seconds(*c.want_time)));
    }
    if (c.want_pair) {
      // The still goes through the same reliability rule as the video, so a file time reaches the
      // pairing marked as unreliable.
      ReliableTime still = rules.ReliableCapture(c.asset.StillMember());
      EXPECT_EQ(scan::ConfirmLivePair(clock.duration, still.time, clock.capture.time,
                                      still.reliable, clock.capture.reliable),
                *c.want_pair);
    }
  }
}

TEST(BackupDateFromRelTest, DateDirectoriesUnderTwoZones) {
  struct Zone {
    const char* tz;
    int32_t july_offset;  // seconds east of UTC in July 2023
    int32_t february_offset;
  };
  // New York needs a separate winter offset for the leap day: 1709208000 + 18000 = 1709226000.
  // Using the summer offset there would be an hour out, so this also checks that mktime picks the
  // offset by date.
  for (const Zone& zone : {Zone{"Asia/Shanghai", 8 * 3600, 8 * 3600},
                           Zone{"America/New_York", -4 * 3600, -5 * 3600}}) {
    SCOPED_TRACE(zone.tz);
    ScopedTimeZone tz(zone.tz);
    const int64_t noon = 1689336000 - zone.july_offset;  // 2023-07-14 12:00 local

    struct Case {
      std::string_view name;
      std::string_view path;
      std::optional<int64_t> want;
    };
    // The accepted paths vary the depth and the separators around the date. The refused ones fail
    // at different steps: the parent of "x/2023-07-14" is "x", that of "x/2023/07/14/a.png" is
    // just "14", and "2023-07-140" is one character too long. The letter O and the plus sign have
    // the right length and dashes but are stopped by the digit check. Month 13, day 00 and April
    // 31 are well-formed and fail only as calendar dates.
    const Case kCases[] = {
        {"inbox date directory", "Backups/iPhone/2023-07-14/IMG_1.PNG", noon},
        {"directly under the root", "2023-07-14/a.png", noon},
        {"backslashes", "Backups\\iPhone\\2023-07-14\\a.png", noon},
        {"leading slash", "/2023-07-14/a.png", noon},
        {"leap day", "x/2024-02-29/a.png", 1709208000 - zone.february_offset},
        {"a file named like a date", "x/2023-07-14", std::nullopt},
        {"date further up", "2023-07-14/day/a.png", std::nullopt},
        {"unpadded", "x/2023-7-14/a.png", std::nullopt},
        {"underscores", "x/2023_07_14/a.png", std::nullopt},
        {"slashes in place of dashes", "x/2023/07/14/a.png", std::nullopt},
        {"eleven characters", "x/2023-07-140/a.png", std::nullopt},
        {"letter in the year", "x/2O23-07-14/a.png", std::nullopt},
        {"sign in the month", "x/2023-+7-14/a.png", std::nullopt},
        {"month 13", "x/2023-13-01/a.png", std::nullopt},
        {"month 00", "x/2023-00-10/a.png", std::nullopt},
        {"day 00", "x/2023-07-00/a.png", std::nullopt},
        {"February 29 of a common year", "x/2023-02-29/a.png", std::nullopt},
        {"April 31", "x/2023-04-31/a.png", std::nullopt},
        {"no directory", "a.png", std::nullopt},
        {"root only", "/a.png", std::nullopt},
        {"empty", "", std::nullopt},
        {"dot directory", "./a.png", std::nullopt},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(BackupDateFromRel(c.path), c.want);
    }
  }
}

// On the day the clocks change, midnight plus twelve elapsed hours is not
// the wall clock's noon.
TEST(BackupDateFromRelTest, ClockChangeDays) {
  // Twelve hours after midnight the wall clock reads 13:00 on the March day, which loses an hour,
  // and 11:00 on the November day, which gains one. Expected values are written as midnight plus
  // 12 * 3600 to pin elapsed hours.
  ScopedTimeZone tz("America/New_York");

  // 2023-03-12: 00:00 EST, then 02:00 becomes 03:00 EDT.
  EXPECT_EQ(BackupDateFromRel("x/2023-03-12/a.png"), 1678597200 + 12 * 3600);
  // 2023-11-05: 00:00 EDT, then 02:00 becomes 01:00 EST.
  EXPECT_EQ(BackupDateFromRel("x/2023-11-05/a.png"), 1699156800 + 12 * 3600);
}

}  // namespace
}  // namespace korvalin::capturetime
