// TIFF structures (IFD0, the Exif and GPS IFDs) and the capture-time rules.

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/strings.h"
#include "internal/exif/exif_internal.h"

namespace korvalin::exif::internal {
namespace {

// Value checks this limit before it allocates, so a huge count in a damaged file costs no memory.
constexpr int64_t kMaxValueSize = 1 << 20;  // larger values are never read
// A directory that claims more entries than this is ignored as a whole, not cut down to the limit.
constexpr uint32_t kMaxIfdEntries = 4096;

// Tags 1 to 4 have their meaning only inside the GPS IFD, so ReadGPSIfd is the one place that
// looks them up.
enum Tag : uint16_t {
  kGPSLatitudeRef = 1,
  kGPSLatitude = 2,
  kGPSLongitudeRef = 3,
  kGPSLongitude = 4,
  kMake = 271,
  kModel = 272,
  kOrientation = 274,
  kSoftware = 305,
  kDateTime = 306,
  kExifIfdPointer = 34665,
  kGPSIfdPointer = 34853,
  kDateTimeOriginal = 36867,
  kDateTimeDigitized = 36868,
  kOffsetTime = 36880,
  kOffsetTimeOriginal = 36881,
  kOffsetTimeDigitized = 36882,
  kLensModel = 42036,
};

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeSignedRational = 10;

// Bytes per value of each TIFF type; 0 for types we never read.
int64_t TypeSize(uint16_t type) {
  // Indexed by the type number: SHORT (3) gives 2 and RATIONAL (5) gives 8. Numbers from 13 up
  // fall off the table and give 0, which makes Value and Pointer refuse the field.
  static constexpr int64_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < std::size(kSizes) ? kSizes[type] : 0;
}

// One directory entry without its tag. The raw bytes stay in the file's byte order and hold either
// the value itself, when it fits in four bytes, or the offset at which it is stored.
struct Field {
  uint16_t type = 0;
  uint32_t count = 0;
  uint8_t raw[4] = {};
};

// The entries of one IFD that we care about, by tag; a repeated tag keeps
// its last entry.
class Entries {
 public:
  void Put(uint16_t tag, const Field& field) {
    // A linear scan is enough, because ReadIfd puts in only tags that pass Wanted, at most 17
    // different ones.
    for (auto& [t, f] : entries_) {
      if (t == tag) {
        f = field;
        return;
      }
    }
    entries_.emplace_back(tag, field);
  }
  // The pointer goes into the vector, so it is good only until the next Put or the end of the
  // Entries object.
  const Field* Find(uint16_t tag) const {
    for (const auto& [t, f] : entries_) {
      if (t == tag) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<uint16_t, Field>> entries_;
};

// A new tag needs a case here as well as an enumerator, otherwise ReadIfd drops it and Find
// returns null. The list is shared by all IFDs, and each Read method picks out the tags that
// belong to its own.
bool Wanted(uint16_t tag) {
  switch (tag) {
    case kGPSLatitudeRef:
    case kGPSLatitude:
    case kGPSLongitudeRef:
    case kGPSLongitude:
    case kMake:
    case kModel:
    case kOrientation:
    case kSoftware:
    case kDateTime:
    case kExifIfdPointer:
    case kGPSIfdPointer:
    case kDateTimeOriginal:
    case kDateTimeDigitized:
    case kOffsetTime:
    case kOffsetTimeOriginal:
    case kOffsetTimeDigitized:
    case kLensModel:
      return true;
  }
  return false;
}

// Reads one TIFF block. Offsets in the block count from its header, which lies at base_ in the
// source, so base_ is added before every read. ReadIfd collects the entries, Value fetches the
// bytes behind an entry, and the methods named after an IFD turn them into TiffFields. The source
// is held by reference and must outlive the reader.
class TiffReader {
 public:
  TiffReader(Source& source, int64_t base, bool little_endian)
      : source_(source), base_(base), little_endian_(little_endian) {}

  // The bytes 01 12 are 0x1201 in little-endian order and 0x0112, or 274 (kOrientation), in
  // big-endian order.
  uint16_t U16(const uint8_t* p) const {
    return little_endian_ ? static_cast<uint16_t>(p[0] | p[1] << 8)
                          : static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  // Each byte is widened to uint32_t before the shift, because shifting a promoted int by 24 could
  // run into its sign bit.
  uint32_t U32(const uint8_t* p) const {
    return little_endian_
               ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
               : uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }

  // The entries of the IFD at `offset` (relative to the header) that we use.
  // The entries before the first unreadable one are kept.
  Entries ReadIfd(int64_t offset) {
    Entries entries;
    // An offset of zero means that there is no directory. This and each failure below give an
    // empty result, so callers just find no tags.
    if (offset <= 0) return entries;
    uint8_t count[2];
    if (!source_.ReadAt(base_ + offset, sizeof count, count)) return entries;
    uint16_t n = U16(count);
    if (n < 1 || n > kMaxIfdEntries) return entries;
    int64_t first = base_ + offset + 2;
    // A directory may run past the end of the source. With 10 entries claimed but 30 bytes left,
    // 30 / 12 = 2 whole entries are still read; the max keeps the count from going negative.
    int64_t available = std::max<int64_t>(source_.size() - first, 0) / 12;
    size_t readable = static_cast<size_t>(std::min<int64_t>(n, available));
    if (readable == 0) return entries;
    std::vector<uint8_t> bytes(readable * 12);
    if (!source_.ReadAt(first, bytes.size(), bytes.data())) return entries;
    for (size_t i = 0; i < readable; ++i) {
      // An entry takes 12 bytes: the tag at 0, the type at 2, the count at 4 and the value or its
      // offset at 8.
      const uint8_t* e = bytes.data() + i * 12;
      uint16_t tag = U16(e);
      if (!Wanted(tag)) continue;
      Field field{.type = U16(e + 2), .count = U32(e + 4)};
      std::memcpy(field.raw, e + 8, 4);
      entries.Put(tag, field);
    }
    return entries;
  }

  // The bytes of a field's value; nullopt for unknown types, values over
  // 1 MiB and values that cannot be read.
  std::optional<std::string> Value(const Field& field) {
    // The product is taken in 64 bits: the largest count times 8 bytes does not fit in 32.
    int64_t size = TypeSize(field.type) * int64_t{field.count};
    if (size == 0 || size > kMaxValueSize) return std::nullopt;
    // Values of up to four bytes sit in the entry itself, from its first raw byte on.
    if (size <= 4) return std::string(reinterpret_cast<const char*>(field.raw), size);
    int64_t at = base_ + int64_t{U32(field.raw)};
    // An offset past the end makes the right side negative, so it is refused by the same test as a
    // value that is too long.
    if (size > source_.size() - at) return std::nullopt;  // before allocating
    std::string value(static_cast<size_t>(size), '\0');
    if (!source_.ReadAt(at, value.size(), reinterpret_cast<uint8_t*>(value.data()))) {
      return std::nullopt;
    }
    return value;
  }

  // The value as text (whatever its type), up to its first zero byte. Some
  // cameras write a count that runs past the terminator ("ION230\0F"); what
  // follows the zero byte is not part of the text.
  std::optional<std::string> Ascii(const Field& field) {
    auto value = Value(field);
    if (!value) return std::nullopt;
    if (size_t end = value->find('\0'); end != std::string::npos) value->resize(end);
    return value;
  }

  // Text that is missing or unreadable leaves the field as it was, so results from several blocks
  // can gather in one TiffFields. Without follow_pointers the Exif and GPS directories are not
  // visited.
  void ReadIfd0(int64_t offset, bool follow_pointers, TiffFields& fields) {
    Entries entries = ReadIfd(offset);
    SetText(entries, kMake, fields.make);
    SetText(entries, kModel, fields.model);
    SetText(entries, kSoftware, fields.software);
    SetText(entries, kDateTime, fields.date_time);
    // A single SHORT fills the first two raw bytes in either byte order, so U16 can read it
    // directly.
    if (const Field* f = entries.Find(kOrientation); f && f->type == kTypeShort && f->count == 1) {
      uint16_t value = U16(f->raw);
      // A number outside 1 to 8 is dropped, and an orientation found earlier stays.
      if (value >= 1 && value <= 8) fields.orientation = value;
    }
    if (!follow_pointers) return;
    if (auto exif = Pointer(entries, kExifIfdPointer)) ReadExifIfd(*exif, fields);
    if (auto gps = Pointer(entries, kGPSIfdPointer)) ReadGPSIfd(*gps, fields);
  }

  void ReadExifIfd(int64_t offset, TiffFields& fields) {
    Entries entries = ReadIfd(offset);
    SetText(entries, kDateTimeOriginal, fields.date_time_original);
    SetText(entries, kDateTimeDigitized, fields.date_time_digitized);
    SetText(entries, kOffsetTime, fields.offset_time);
    SetText(entries, kOffsetTimeOriginal, fields.offset_time_original);
    SetText(entries, kOffsetTimeDigitized, fields.offset_time_digitized);
    SetText(entries, kLensModel, fields.lens_model);
  }

  void ReadGPSIfd(int64_t offset, TiffFields& fields) {
    Entries entries = ReadIfd(offset);
    auto latitude = GPSCoordinate(entries.Find(kGPSLatitude));
    auto longitude = GPSCoordinate(entries.Find(kGPSLongitude));
    // The position is set whole or not at all; one coordinate alone is of no use.
    if (!latitude || !longitude) return;
    // The stored parts carry no sign, so 40.44615 with "S" becomes -40.44615. A missing or unknown
    // letter leaves the value positive.
    if (RefIs(entries, kGPSLatitudeRef, 'S')) *latitude = -*latitude;
    if (RefIs(entries, kGPSLongitudeRef, 'W')) *longitude = -*longitude;
    fields.gps = Point{.latitude = *latitude, .longitude = *longitude};
  }

 private:
  // Only a missing or unreadable value keeps the old text; a value that is present but empty
  // replaces it.
  void SetText(const Entries& entries, uint16_t tag, std::string& out) {
    const Field* f = entries.Find(tag);
    if (!f) return;
    if (auto text = Ascii(*f)) out = std::move(*text);
  }

  // Accepts any type whose whole value takes four bytes, then reads those bytes as one offset. An
  // offset of zero passes here and is turned away by ReadIfd.
  std::optional<int64_t> Pointer(const Entries& entries, uint16_t tag) {
    const Field* f = entries.Find(tag);
    if (!f || TypeSize(f->type) * int64_t{f->count} != 4) return std::nullopt;
    return int64_t{U32(f->raw)};
  }

  // Ascii has already cut the text at its zero byte, so "S" stored with a terminator is one
  // character long. Lower case matches too, while a longer word does not.
  bool RefIs(const Entries& entries, uint16_t tag, char letter) {
    const Field* f = entries.Find(tag);
    if (!f) return false;
    auto text = Ascii(*f);
    return text && text->size() == 1 && base::AsciiLower((*text)[0]) == base::AsciiLower(letter);
  }

  // Degrees + minutes / 60 + seconds / 3600 of a RATIONAL[3] value. Some
  // phones write SRATIONAL[3] instead; it is read the same way when no part
  // is negative (a negative part has no meaning beside the reference letter).
  std::optional<double> GPSCoordinate(const Field* f) {
    // Three values of eight bytes each make 24 bytes, which is what keeps the reads at p + 8 * i +
    // 4 inside the value.
    if (!f || f->count != 3) return std::nullopt;
    if (f->type != kTypeRational && f->type != kTypeSignedRational) return std::nullopt;
    const bool is_signed = f->type == kTypeSignedRational;
    auto value = Value(*f);
    if (!value) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(value->data());
    double part[3];
    for (int i = 0; i < 3; ++i) {
      uint32_t num = U32(p + 8 * i);
      uint32_t den = U32(p + 8 * i + 4);
      // The top bit of either half marks a negative signed number; with it clear, signed and
      // unsigned values read alike.
      if (is_signed && ((num | den) & 0x8000'0000u)) return std::nullopt;
      if (den == 0) return std::nullopt;
      part[i] = static_cast<double>(num) / static_cast<double>(den);
    }
    // For 40/1, 26/1 and 4614/100 this is 40 + 26 / 60 + 46.14 / 3600 = 40.44615.
    return part[0] + part[1] / 60 + part[2] / 3600;
  }

  Source& source_;
  int64_t base_;
  bool little_endian_;
};

// Reads exactly n digits starting at `at`, and fails if the text ends first. On failure `out` may
// hold a partial number, so it counts only when the result is true.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The offset (seconds east of UTC) of "Z" or "+HH:MM" / "-HH:MM".
std::optional<int32_t> ParseOffset(std::string_view s) {
  if (s == "Z") return 0;
  int hours, minutes;
  // The length is tested first, which makes the fixed positions after it valid. "-03:30" gives 3 *
  // 3600 + 30 * 60 = 12600, returned as -12600.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !Digits(s, 1, 2, hours) ||
      !Digits(s, 4, 2, minutes)) {
    return std::nullopt;
  }
  int32_t offset = hours * 3600 + minutes * 60;
  return s[0] == '-' ? -offset : offset;
}

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  // The month must already be 1 to 12, as it indexes the table.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Division in C++ rounds toward zero, so 399 is taken off first for negative years. That keeps
  // yoe, the year within its 400-year cycle, between 0 and 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // The day of the year with 1 March as 0. For 1 July it is (153 * 4 + 2) / 5 + 1 - 1 = 122, the
  // days of March to June.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 2023-07-01 the sum is 5 * 146097 + 8522 - 719468 = 19539.
  return era * 146097 + doe - 719468;
}

struct WallClock {
  int year, month, day, hour, minute, second;
  int32_t nanoseconds = 0;
};

// "YYYY:MM:DD H[H]:MM:SS" with an optional fractional second.
std::optional<WallClock> ParseWallClock(std::string_view s) {
  WallClock w{};
  // Each Digits call proves that the text is long enough for what it reads, and each size test
  // comes before the separator it protects, so this order must stay.
  if (!Digits(s, 0, 4, w.year) || s.size() < 5 || s[4] != ':' || !Digits(s, 5, 2, w.month) ||
      s.size() < 8 || s[7] != ':' || !Digits(s, 8, 2, w.day) || s.size() < 11 || s[10] != ' ') {
    return std::nullopt;
  }
  size_t pos = 11;
  // The hour has one digit when the character after it is not a digit, as in "9:05:00".
  size_t hour_digits = pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9' ? 2 : 1;
  if (!Digits(s, pos, hour_digits, w.hour)) return std::nullopt;
  pos += hour_digits;
  if (pos >= s.size() || s[pos] != ':' || !Digits(s, pos + 1, 2, w.minute)) return std::nullopt;
  pos += 3;
  if (pos >= s.size() || s[pos] != ':' || !Digits(s, pos + 1, 2, w.second)) return std::nullopt;
  pos += 3;
  // The separator is taken only with a digit behind it; a bare trailing dot is left over and fails
  // the end test below.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    size_t digits = 0;
    int32_t scale = 100'000'000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are skipped but still consumed. ".25" gives 2 * 100'000'000 + 5 *
      // 10'000'000 = 250'000'000 nanoseconds.
      if (digits < 9) {
        w.nanoseconds += (s[pos] - '0') * scale;
        scale /= 10;
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The month range comes before DaysInMonth, which would otherwise index outside its table. An
  // all-zero date fails here by its month.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > DaysInMonth(w.year, w.month) ||
      w.hour > 23 || w.minute > 59 || w.second > 59) {
    return std::nullopt;
  }
  return w;
}

// The wall clock read in the process's local zone (TZ honoured).
std::optional<Time> LocalTime(const WallClock& w) {
  struct tm tm = {};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // A result of -1 is also the valid second before 1970 in UTC, so errno, cleared first, tells an
  // error from that time.
  errno = 0;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  // mktime has also filled in tm, so tm_gmtoff is the offset in force at that very time, daylight
  // saving included.
  return Time{.unix_seconds = t,
              .nanoseconds = w.nanoseconds,
              .utc_offset = static_cast<int32_t>(tm.tm_gmtoff),
              .zone = "Local"};
}

}  // namespace

// `start` says which kind of directory the header's first offset leads to, since a block may begin
// directly with Exif or GPS entries. True means that the header was accepted, even if the
// directory behind it gave nothing.
bool ReadTiff(Source& source, int64_t header, Ifd start, TiffFields& fields) {
  uint8_t head[8];
  if (header < 0 || !source.ReadAt(header, sizeof head, head) || !IsTiffMagic(head)) return false;
  TiffReader tiff(source, header, head[0] == 'I');
  int64_t first_ifd = tiff.U32(head + 4);
  switch (start) {
    case Ifd::kIfd0:
      tiff.ReadIfd0(first_ifd, /*follow_pointers=*/true, fields);
      break;
    case Ifd::kExif:
      tiff.ReadExifIfd(first_ifd, fields);
      break;
    case Ifd::kGPS:
      tiff.ReadGPSIfd(first_ifd, fields);
      break;
  }
  return true;
}

// A valid offset fixes the instant; an empty or malformed one falls back to the local zone instead
// of losing the time.
std::optional<Time> ParseExifTime(std::string_view text, std::string_view offset) {
  text = base::TrimSpace(text);
  offset = base::TrimSpace(offset);
  if (text.empty()) return std::nullopt;
  auto wall = ParseWallClock(text);
  if (!wall) return std::nullopt;
  std::optional<Time> time;
  if (auto fixed = ParseOffset(offset)) {
    // Counts the wall clock as if it were UTC; the offset is taken off afterwards. 2023-07-01
    // 12:30 gives 19539 * 86400 + 45000 = 1688214600, and +08:00 brings it to 1688185800.
    int64_t local = DaysFromCivil(wall->year, wall->month, wall->day) * 86400 +
                    int64_t{wall->hour} * 3600 + wall->minute * 60 + wall->second;
    time = Time{.unix_seconds = local - *fixed,
                .nanoseconds = wall->nanoseconds,
                .utc_offset = *fixed,
                .zone = std::string(offset)};
  } else {
    time = LocalTime(*wall);
  }
  if (!time || time->IsZero()) return std::nullopt;
  return time;
}

Metadata ToMetadata(const TiffFields& fields) {
  Metadata m;
  // In order of preference, each time paired with its own offset tag. A candidate that is empty or
  // does not parse passes the turn to the next, and its offset is never combined with another's
  // time.
  const std::pair<const std::string*, const std::string*> kCandidates[] = {
      {&fields.date_time_original, &fields.offset_time_original},
      {&fields.date_time_digitized, &fields.offset_time_digitized},
      {&fields.date_time, &fields.offset_time},
  };
  for (const auto& [text, offset] : kCandidates) {
    if (auto time = ParseExifTime(*text, *offset)) {
      m.captured_at = std::move(*time);
      break;
    }
  }
  m.make = base::TrimSpace(fields.make);
  m.model = base::TrimSpace(fields.model);
  m.lens = base::TrimSpace(fields.lens_model);
  m.software = base::TrimSpace(fields.software);
  m.orientation = fields.orientation;
  m.gps = fields.gps;
  return m;
}

}  // namespace korvalin::exif::internal
