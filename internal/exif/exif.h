#pragma once

// The few EXIF facts the catalog keeps (capture time with its zone, camera,
// lens, software, orientation, GPS position), read from JPEG, PNG, TIFF and
// TIFF-based RAW files, HEIC/HEIF/AVIF and Canon CR3. The reader never fails:
// whatever it cannot read stays empty.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin::exif {

// A position in decimal degrees; south and west are negative.
struct Point {
  double latitude = 0;
  double longitude = 0;

  bool operator==(const Point&) const = default;
};

// An instant together with the zone its wall-clock text was read in. The
// default value is the zero time, which means "no time".
struct Time {
  // 0001-01-01 00:00:00 UTC: the zero time, as the rest of the system knows it.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanoseconds = 0;  // 0 to 999,999,999, from a fractional second
  int32_t utc_offset = 0;   // seconds east of UTC in effect at this instant
  // A fixed zone is named by its offset text ("+08:00", "Z"); a time read in
  // the process's local zone is named "Local".
  std::string zone;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanoseconds == 0; }
  bool operator==(const Time&) const = default;
};

// What one file told us. Texts are trimmed of white space and empty when
// absent.
struct Metadata {
  Time captured_at;  // zero when no candidate time parsed
  std::string make;
  std::string model;
  std::string lens;
  std::string software;
  uint16_t orientation = 0;  // 1 to 8 as EXIF defines it; 0 when absent
  std::optional<Point> gps;  // absent when there is no usable position

  bool operator==(const Metadata&) const = default;
};

// Random access to a byte source. Implementations must allow concurrent
// calls (the scan reads many files at once).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Copies up to `n` bytes at `offset` (>= 0) into `out` and returns how many
  // arrived; fewer than `n` only at the end of the source or on an error.
  virtual size_t ReadAt(int64_t offset, size_t n, uint8_t* out) const = 0;
};

// Reads an open file descriptor with pread. Does not own the descriptor.
class FdReader final : public ReaderAt {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  size_t ReadAt(int64_t offset, size_t n, uint8_t* out) const override;

 private:
  int fd_;
};

// Reads bytes already in memory; the caller keeps them alive.
class MemoryReader final : public ReaderAt {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  size_t ReadAt(int64_t offset, size_t n, uint8_t* out) const override;

 private:
  std::string_view bytes_;
};

// Reads the metadata of `source`, whose total length is `size` bytes. Never
// fails: unreadable or malformed parts leave their fields empty.
Metadata Read(const ReaderAt& source, int64_t size);

// Read over a file already in memory (a decoder's buffer).
Metadata Read(std::string_view bytes);

// Opens `path` and reads it; a file that cannot be opened or sized gives an
// empty Metadata.
Metadata ReadFile(const std::string& path);

}  // namespace korvalin::exif
