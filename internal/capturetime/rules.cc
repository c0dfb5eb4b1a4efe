// How a scan decides an asset's time: reuse, a fresh reading, a phone's
// claim, the date directory of a backup upload, and which times are
// reliable enough for pairing.

#include <cerrno>
#include <ctime>
#include <utility>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capturetime/capturetime.h"

namespace korvalin::capturetime {

namespace {

// Reads n decimal digits starting at pos and gives up at the first other byte, so a sign or space
// is refused. Nothing here checks the length: the caller must ensure pos + n <= s.size(), as
// BackupDateFromRel does.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

state::CameraFacts CameraFactsOf(const Result& captured) {
  state::CameraFacts facts;
  facts.make = captured.camera.make;
  facts.model = captured.camera.model;
  facts.lens = captured.camera.lens;
  facts.software = captured.camera.software;
  // Without a reading's location the field stays unset, which keeps "unknown" apart from latitude
  // 0, longitude 0.
  if (captured.location) {
    facts.location = state::Point{.latitude = captured.location->latitude,
                                  .longitude = captured.location->longitude};
  }
  return facts;
}

// The asset time source of a fresh reading with a non-zero time.
std::string_view AssetSourceOf(std::string_view capture_source) {
  if (capture_source == kSourceExif) return kSourceExif;
  if (capture_source == kSourceContainer) return kSourceContainer;
  // An unrecognised source counts as a guess, so DecideAssetTime still looks for a claim or a date
  // directory.
  return kTimeSourceMtimeGuess;
}

}  // namespace

// Only the folder directly holding the file counts: "Backups/2023-07-14/a.png" gives "2023-07-14",
// while a date further up is ignored.
std::optional<int64_t> BackupDateFromRel(std::string_view catalog_path) {
  std::string path(catalog_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const std::string name = base::PathBase(base::PathDir(path));
  // The exact length also keeps the fixed positions read below in bounds.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  const auto year = Digits(name, 0, 4), month = Digits(name, 5, 2), day = Digits(name, 8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Must come before mktime, which would quietly turn 2023-02-29 into March 1.
  if (!date.ok()) return std::nullopt;

  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: 2023-07-14 becomes 123, 6, 14.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  // Lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  // -1 is also a valid time, one second before the epoch, so errno tells failure apart and must be
  // cleared first.
  errno = 0;
  const time_t midnight = ::mktime(&tm);  // local zone; mktime honours TZ
  if (midnight == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  // Twelve elapsed hours, not the wall clock's noon: on a day the clocks
  // change the two differ by the change.
  return int64_t{midnight} + 12 * 3600;
}

base::Result<AssetTime> Rules::DecideAssetTime(const PrimaryFile& primary,
                                               const state::AssetFacts* stored,
                                               bool reusable) const {
  if (stored != nullptr && reusable) {
    AssetTime reused{
        .taken_at = stored->taken_at, .time_source = stored->time_source, .camera = stored->camera};
    // Facts stored before the software was read get it once; the time and
    // its source stay as decided.
    if (reused.camera.software.empty()) {
      // A path that does not resolve merely skips the repair, whereas a fresh decision below
      // returns the error.
      if (base::Result<std::string> source = Resolve(primary.catalog_path)) {
        Result fresh = Read(*source);
        reused.camera.software = std::move(fresh.camera.software);
        if (reused.camera.make.empty()) reused.camera.make = std::move(fresh.camera.make);
        if (reused.camera.model.empty()) reused.camera.model = std::move(fresh.camera.model);
      }
    }
    return reused;
  }

  // The walk's time stands when the reading yields none, for instance because the file has gone.
  AssetTime decided{.taken_at = primary.mod_time,
                    .time_source = std::string(kTimeSourceMtimeGuess)};
  const std::string source = TRY(Resolve(primary.catalog_path));
  Result captured = Read(source);
  // The reader's time is taken even when its source is a guess; it then replaces the walk's time.
  if (!captured.time.IsZero()) {
    decided.taken_at = captured.time.unix_seconds;
    decided.time_source = AssetSourceOf(captured.source);
  }
  // A time from inside the file wins outright, which also avoids the hashing ClaimTakenAt may
  // need.
  if (decided.time_source == kTimeSourceMtimeGuess) {
    if (std::optional<int64_t> claimed = ClaimTakenAt(primary.file_id, source)) {
      decided.taken_at = *claimed;
      decided.time_source = kTimeSourcePhotoKit;
    } else if (std::optional<int64_t> noon = BackupDateFromRel(primary.catalog_path)) {
      decided.taken_at = *noon;
      decided.time_source = kTimeSourceBackupDate;
    }
  }
  decided.camera = CameraFactsOf(captured);
  return decided;
}

ReliableTime Rules::ReliableCapture(std::string_view catalog_path) const {
  if (catalog_path.empty()) return {};
  base::Result<std::string> source = Resolve(catalog_path);
  if (!source) return {};
  const Result captured = Read(*source);
  if (captured.time.IsZero() ||
      (captured.source != kSourceExif && captured.source != kSourceContainer)) {
    return {};
  }
  return ReliableTime{.time = ToCaptureTime(captured.time), .reliable = true};
}

MotionClock Rules::MotionClockOf(const scan::LogicalAsset& asset) const {
  const std::string live = asset.LiveVideoMember();
  if (live.empty()) return {};
  MotionClock clock;
  if (base::Result<std::string> source = Resolve(live)) {
    // An unknown or non-positive duration leaves the default of zero; the capture time is looked
    // up regardless.
    const std::optional<int64_t> millis = durations.DurationMillis(*source);
    if (millis && *millis > 0) clock.duration = std::chrono::milliseconds(*millis);
  }
  clock.capture = ReliableCapture(live);
  return clock;
}

std::optional<int64_t> Rules::ClaimTakenAt(const std::string& file_id,
                                           const std::string& path) const {
  // Checked first so that a run without claims hashes nothing.
  if (claims == nullptr || claims->empty()) return std::nullopt;
  std::string digest;
  // When the processed table is set, stored_digest is not asked, even if the table lacks this
  // file.
  if (processed != nullptr) {
    auto stored = processed->find(file_id);
    // A SHA-256 in hex has 256 / 4 = 64 characters; any other length is treated as not stored.
    if (stored != processed->end() && stored->second.sha256.size() == 64) {
      digest = base::AsciiLower(stored->second.sha256);
    }
  } else if (stored_digest) {
    if (std::string stored = stored_digest(file_id); stored.size() == 64) {
      digest = base::AsciiLower(stored);
    }
  }
  if (digest.empty()) {
    if (!file_digest) return std::nullopt;
    base::Result<std::string> computed = file_digest(path);
    if (!computed || computed->empty()) return std::nullopt;
    // Used as returned, without lower-casing, so file_digest must produce the same case as the
    // keys of claims.
    digest = std::move(*computed);
  }
  auto claim = claims->find(digest);
  // A claim of zero or less counts as no claim.
  if (claim == claims->end() || claim->second <= 0) return std::nullopt;
  return claim->second;
}

base::Result<std::string> Rules::Resolve(std::string_view catalog_path) const {
  // Calling an empty std::function would throw, so a missing resolver becomes an ordinary error.
  if (!resolve) return base::Fail("capturetime: no path resolver");
  return resolve(catalog_path);
}

Result Rules::Read(const std::string& source) const {
  return capture ? capture(source) : Capture(source);
}

}  // namespace korvalin::capturetime
