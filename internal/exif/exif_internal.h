#pragma once

// Declarations shared by the exif reader's files (and its tests); no other
// component includes this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/exif/exif.h"

namespace korvalin::exif::internal {

// The bytes of one file for the length of one Read call. Reads go straight
// to memory for a buffer, and through a small block cache otherwise, so the
// many tiny header reads of a parse cost one pread per block.
class Source {
 public:
  explicit Source(std::string_view memory);
  Source(const ReaderAt& reader, int64_t size);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  int64_t size() const { return size_; }

  // Succeeds only when all `n` (> 0) bytes at `offset` (>= 0) arrive.
  bool ReadAt(int64_t offset, size_t n, uint8_t* out);

  std::optional<uint8_t> U8(int64_t offset);
  std::optional<uint16_t> U16(int64_t offset);  // big-endian
  std::optional<uint32_t> U32(int64_t offset);  // big-endian

 private:
  static constexpr size_t kBlockSize = 16 * 1024;

  std::string_view memory_;
  const ReaderAt* reader_ = nullptr;  // null when reading memory_
  int64_t size_ = 0;
  std::array<uint8_t, kBlockSize> block_;
  int64_t block_offset_ = -1;  // -1: nothing cached
  size_t block_length_ = 0;
};

// Which IFD a TIFF read starts with.
enum class Ifd { kIfd0, kExif, kGPS };

// The facts gathered from one or more IFDs; a later read of a tag overwrites
// an earlier one.
struct TiffFields {
  std::string date_time_original, date_time_digitized, date_time;
  std::string offset_time_original, offset_time_digitized, offset_time;
  std::string make, model, lens_model, software;
  uint16_t orientation = 0;
  std::optional<Point> gps;
};

// Reads the TIFF data whose header is at `header` into `fields`, starting
// with `start` (IFD0 follows the Exif and GPS pointers). False when there is
// no usable TIFF header there.
bool ReadTiff(Source& source, int64_t header, Ifd start, TiffFields& fields);

// The Metadata that `fields` make: the first capture-time candidate that
// parses, trimmed texts.
Metadata ToMetadata(const TiffFields& fields);

// Reads an EXIF date-time text in the zone its offset text names (the
// process's local zone when the offset is empty or malformed). Nullopt when
// the text is not an EXIF date-time or gives the zero time.
std::optional<Time> ParseExifTime(std::string_view text, std::string_view offset);

// "II" 2A 00 or "MM" 00 2A.
bool IsTiffMagic(const uint8_t* p);

// HEIC/HEIF/AVIF (the Exif item of `meta`) and CR3 (comment boxes in `moov`).
Metadata FromIsoBmff(Source& source);

}  // namespace korvalin::exif::internal
