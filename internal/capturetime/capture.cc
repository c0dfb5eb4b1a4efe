// The capture time of one file: EXIF for photos, the container's creation
// time for videos, the modification time for everything else.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "internal/base/media_types.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/capturetime/capturetime.h"
#include "internal/thumbnails/systemavfoundation/avfoundation.h"

namespace korvalin::capturetime {

namespace {

// ffprobe prints a few bytes; anything beyond this is noise.
constexpr size_t kMaxProbeOutput = 1 << 20;

// The instant in the process's local zone. tzset first: localtime_r alone
// may keep a zone read before TZ changed.
exif::Time InLocalZone(int64_t unix_seconds, int32_t nanoseconds) {
  ::tzset();
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm = {};
  int32_t offset = 0;
  // tm_gmtoff is the offset in force at this instant, daylight saving included. If the conversion
  // fails the offset stays 0 and the instant itself is still kept.
  if (::localtime_r(&t, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
  return exif::Time{.unix_seconds = unix_seconds,
                    .nanoseconds = nanoseconds,
                    .utc_offset = offset,
                    .zone = "Local"};
}

// stat follows symbolic links, so a link gives its target's time. On failure the callers differ:
// CapturePhoto also drops the metadata it read, while Capture reports a zero time.
std::optional<exif::Time> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return InLocalZone(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

Result CapturePhoto(const std::string& path) {
  exif::Metadata metadata = exif::ReadFile(path);
  Result result{.camera = {.make = std::move(metadata.make),
                           .model = std::move(metadata.model),
                           .lens = std::move(metadata.lens),
                           .software = std::move(metadata.software)},
                .location = metadata.gps};
  // Camera and location are already in the result, so a photo without an EXIF time keeps them and
  // takes only its time from the file system.
  if (!metadata.captured_at.IsZero()) {
    result.time = std::move(metadata.captured_at);
    result.source = kSourceExif;
    return result;
  }
  std::optional<exif::Time> modified = ModTime(path);
  // A file we cannot even stat keeps nothing of what its bytes said.
  if (!modified) return Result{.source = std::string(kSourceMtime)};
  result.time = std::move(*modified);
  result.source = kSourceMtime;
  return result;
}

// A failed start, a non-zero exit status, a signal and a passed deadline all come back as an
// error. Output beyond the cap is cut without one.
base::Result<std::string> RunForOutput(const std::string& program,
                                       const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(thumbnails::kFFprobeTimeout);
  options.max_output = kMaxProbeOutput;
  base::ProcessResult result = TRY(base::RunProcess(options));
  if (!result.Ok()) return std::unexpected(*result.error);
  return std::move(result.out);
}

// Exactly `n` ASCII digits at `s[pos]`, as a number.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  // This check lets callers probe any position of a short string. Signs and spaces are refused
  // because only '0' to '9' pass.
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<exif::Time> ParseRfc3339(std::string_view s) {
  const auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  // The digit tests must come first. A value for `second` proves that s has at least 19 bytes,
  // which keeps the separator positions up to s[16] in range.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows the length of each month, so 2023-02-29 is refused. A leap second written as :60 is
  // refused as well.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  size_t pos = 19;
  int32_t nanoseconds = 0;
  // A point counts only with a digit after it. In "12:00:00.Z" it is left in place, and ".Z" then
  // fails as a zone.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    int32_t scale = 100'000'000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns.
      nanoseconds += (s[pos] - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
    }
  }

  const std::string_view zone = s.substr(pos);
  int32_t offset = 0;
  if (zone != "Z") {
    const auto zone_hour = Digits(zone, 1, 2), zone_minute = Digits(zone, 4, 2);
    // The size is tested first so that zone[0] and zone[3] exist; an empty zone stops there too.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !zone_hour ||
        !zone_minute || *zone_hour > 23 || *zone_minute > 59) {
      return std::nullopt;
    }
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds.
    offset = (*zone_hour * 60 + *zone_minute) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The clock reading taken as if it were UTC; subtracting the offset gives the instant.
  // 1970-01-01T02:00:00+02:00 has wall 7200 and offset 7200, so unix_seconds is 0.
  const int64_t wall = days * 86400 + int64_t{*hour} * 3600 + *minute * 60 + *second;
  return exif::Time{.unix_seconds = wall - offset,
                    .nanoseconds = nanoseconds,
                    .utc_offset = offset,
                    .zone = std::string(zone)};
}

}  // namespace

std::string LowerExtension(std::string_view path) { return base::AsciiLower(base::PathExt(path)); }

bool IsPhotoExtension(std::string_view lower_ext) {
  // RAW files that no scan takes still carry EXIF worth reading.
  return base::IsPhotoExtension(lower_ext) || base::IsRawExtension(lower_ext);
}

bool IsVideoExtension(std::string_view lower_ext) { return base::IsVideoExtension(lower_ext); }

// The extension alone picks the reader; the content is not sniffed. A video without a usable
// container time falls through to the modification time, and if stat fails too the result is a
// zero time still marked with kSourceMtime.
Result Capture(const std::string& path) {
  const std::string ext = LowerExtension(path);
  if (IsPhotoExtension(ext)) return CapturePhoto(path);
  if (IsVideoExtension(ext)) {
    if (std::optional<exif::Time> created = VideoTimeReader{}.CreationTime(path)) {
      return Result{.time = std::move(*created), .source = std::string(kSourceContainer)};
    }
  }
  return Result{.time = ModTime(path).value_or(exif::Time{}), .source = std::string(kSourceMtime)};
}

// Each step uses the reader's own function if one is set and the real system otherwise, so a
// default VideoTimeReader works on real files. nullopt covers every failure alike: no ffprobe, a
// failed run or unusable output.
std::optional<exif::Time> VideoTimeReader::CreationTime(const std::string& path) const {
  const std::optional<int64_t> seconds =
      capture_date ? capture_date(path) : systemavfoundation::CaptureDate(path);
  // Zero and negative seconds count as no date, and ffprobe is asked next. A date accepted here is
  // given in the local zone, while one from ffprobe keeps the zone it was written with.
  if (seconds && *seconds > 0) return InLocalZone(*seconds, 0);

  base::Result<std::string> program = look_path ? look_path("ffprobe") : base::LookPath("ffprobe");
  if (!program) return std::nullopt;
  const std::vector<std::string> args = internal::FFprobeCreationTimeArgs(path);
  base::Result<std::string> out = output ? output(*program, args) : RunForOutput(*program, args);
  if (!out) return std::nullopt;
  return ParseFFprobeCreationTime(*out);
}

// Expects the bare value that FFprobeCreationTimeArgs asks for. Only the white space around it is
// trimmed, so a second line of output makes the parse fail.
std::optional<exif::Time> ParseFFprobeCreationTime(std::string_view output) {
  const std::string_view text = base::TrimSpace(output);
  if (text.empty() || text == "N/A") return std::nullopt;
  std::optional<exif::Time> time = ParseRfc3339(text);
  if (!time || time->IsZero()) return std::nullopt;
  return time;
}

scan::CaptureTime ToCaptureTime(const exif::Time& time) {
  using Duration = scan::CaptureTime::duration;
  // One second inside the range, so the nanoseconds added below never overflow.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  // A time outside the range is pinned to its nearest end instead of wrapping. If the duration
  // counts 64-bit nanoseconds, kLimit is 9,223,372,035 s, and the spare second holds a fraction
  // below 1 s.
  const int64_t seconds = std::clamp<int64_t>(time.unix_seconds, -kLimit, kLimit);
  return scan::CaptureTime(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)) +
      std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(time.nanoseconds)));
}

namespace internal {

std::vector<std::string> FFprobeCreationTimeArgs(const std::string& path) {
  // nw=1 drops the section wrappers and nk=1 the key, so ffprobe prints the value alone. The
  // parser depends on both.
  std::vector<std::string> args = {
      "-v", "error", "-show_entries", "format_tags=creation_time", "-of", "default=nw=1:nk=1"};
  // Only the local file, only the QuickTime/MP4 demuxer: the same fence as
  // every other child run over a video.
  for (std::string& option : thumbnails::internal::InputRestrictions()) {
    args.push_back(std::move(option));
  }
  args.push_back(thumbnails::internal::FileURL(path));
  return args;
}

}  // namespace internal

}  // namespace korvalin::capturetime
