/*
 * Recognises a file's container by its first bytes, finds the TIFF block holding the EXIF data and
 * turns it into a Metadata. Both Read overloads wrap their input in a Source, which ReadSource
 * probes and passes to the matching parser; ReadFile goes through the ReaderAt overload. JPEG, PNG
 * and bare TIFF meet in FromTiff, while ISO media files go to FromIsoBmff. A Source over a reader
 * keeps one cached block that small reads replace, so each Read call makes its own.
 */
#include "internal/exif/exif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/exif/exif_internal.h"

namespace korvalin::exif {

// pread may deliver less than asked, so the loop resumes at `done` until `n` bytes, the end (0) or
// an error. An interrupting signal is retried; any other error returns what had arrived.
size_t FdReader::ReadAt(int64_t offset, size_t n, uint8_t* out) const {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

size_t MemoryReader::ReadAt(int64_t offset, size_t n, uint8_t* out) const {
  // Ruling out offsets past the end keeps the subtraction below from wrapping: of 10 bytes, a read
  // of 8 at offset 6 copies 4.
  if (offset < 0 || static_cast<uint64_t>(offset) >= bytes_.size()) return 0;
  size_t count = std::min(n, bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(out, bytes_.data() + offset, count);
  return count;
}

namespace internal {

Source::Source(std::string_view memory)
    : memory_(memory), size_(static_cast<int64_t>(memory.size())) {}

Source::Source(const ReaderAt& reader, int64_t size)
    : reader_(&reader), size_(std::max<int64_t>(size, 0)) {}

bool Source::ReadAt(int64_t offset, size_t n, uint8_t* out) {
  // Comparing `n` with the room left avoids computing `offset + n`, which could overflow for an
  // offset taken from a hostile file.
  if (n == 0 || offset < 0 || offset >= size_ || n > static_cast<uint64_t>(size_ - offset)) {
    return false;
  }
  if (reader_ == nullptr) {
    std::memcpy(out, memory_.data() + offset, n);
    return true;
  }
  if (block_offset_ >= 0 && offset >= block_offset_ &&
      offset + static_cast<int64_t>(n) <= block_offset_ + static_cast<int64_t>(block_length_)) {
    std::memcpy(out, block_.data() + (offset - block_offset_), n);
    return true;
  }
  // Reads above 8192 bytes bypass the cache and leave the current block in place for the small
  // reads around them.
  if (n > kBlockSize / 2) return reader_->ReadAt(offset, n, out) == n;
  // Start the block a little before the read: parsers often step back to
  // a header they have just passed.
  int64_t start = offset - static_cast<int64_t>(offset % 4096);
  if (offset + static_cast<int64_t>(n) > start + static_cast<int64_t>(kBlockSize)) start = offset;
  size_t want = static_cast<size_t>(std::min<int64_t>(kBlockSize, size_ - start));
  size_t got = reader_->ReadAt(start, want, block_.data());
  block_offset_ = start;
  // Recording the length that really arrived keeps later hits from serving stale bytes beyond a
  // short read.
  block_length_ = got;
  if (offset + static_cast<int64_t>(n) > start + static_cast<int64_t>(got)) return false;
  std::memcpy(out, block_.data() + (offset - start), n);
  return true;
}

std::optional<uint8_t> Source::U8(int64_t offset) {
  uint8_t b;
  if (!ReadAt(offset, 1, &b)) return std::nullopt;
  return b;
}

std::optional<uint16_t> Source::U16(int64_t offset) {
  uint8_t b[2];
  if (!ReadAt(offset, 2, b)) return std::nullopt;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

std::optional<uint32_t> Source::U32(int64_t offset) {
  uint8_t b[4];
  if (!ReadAt(offset, 4, b)) return std::nullopt;
  // Widened before shifting: as an int, a first byte of 0x80 or more would not fit after a shift
  // by 24.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

bool IsTiffMagic(const uint8_t* p) {
  return (p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0x00) ||
         (p[0] == 'M' && p[1] == 'M' && p[2] == 0x00 && p[3] == 0x2A);
}

}  // namespace internal

namespace {

using internal::Source;

Metadata FromTiff(Source& source, int64_t header) {
  internal::TiffFields fields;
  if (!internal::ReadTiff(source, header, internal::Ifd::kIfd0, fields)) return {};
  return internal::ToMetadata(fields);
}

Metadata FromJPEG(Source& source) {
  static constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  int64_t pos = 2;
  while (source.size() - pos >= 2) {
    auto lead = source.U8(pos);
    if (!lead) return {};
    if (*lead != 0xFF) {  // resynchronise on the next marker
      ++pos;
      continue;
    }
    auto marker = source.U8(pos + 1);
    if (!marker) return {};
    // These markers stand alone without a length field, so just their two bytes are skipped.
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    if (*marker == 0xDA) return {};  // image data follows: no EXIF before it
    auto length = source.U16(pos + 2);
    if (!length || *length < 2) return {};
    if (*marker == 0xE1) {
      uint8_t id[6];
      if (!source.ReadAt(pos + 4, sizeof id, id)) return {};
      // The TIFF header follows 2 marker, 2 length and 6 identifier bytes. An APP1 with another
      // identifier, such as XMP, is stepped over.
      if (std::memcmp(id, kExifHeader, sizeof id) == 0) return FromTiff(source, pos + 10);
    }
    // The length counts its own two bytes but not the marker: a length of 16 moves `pos` by 18.
    pos += int64_t{*length} + 2;
  }
  return {};
}

Metadata FromPNG(Source& source) {
  int64_t pos = 8;
  while (source.size() - pos >= 12) {
    uint8_t head[8];
    if (!source.ReadAt(pos, sizeof head, head)) return {};
    int64_t length =
        int64_t{head[0]} << 24 | int64_t{head[1]} << 16 | int64_t{head[2]} << 8 | int64_t{head[3]};
    std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IEND") return {};
    if (type == "eXIf") return FromTiff(source, pos + 8);
    // Adds 4 bytes each of length, type and checksum to the data. The 64-bit sum cannot go
    // backwards, even for a length of 0xFFFFFFFF.
    pos += length + 12;
  }
  return {};
}

Metadata ReadSource(Source& source) {
  static constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  uint8_t head[32];
  size_t n = static_cast<size_t>(std::min<int64_t>(source.size(), sizeof head));
  if (n == 0 || !source.ReadAt(0, n, head)) return {};
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return FromJPEG(source);
  if (n >= 8 && std::memcmp(head, kPNGSignature, 8) == 0) return FromPNG(source);
  if (n >= 4 && internal::IsTiffMagic(head)) return FromTiff(source, 0);
  if (n >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0) return internal::FromIsoBmff(source);
  return {};
}

}  // namespace

Metadata Read(const ReaderAt& source, int64_t size) {
  Source bytes(source, size);
  return ReadSource(bytes);
}

Metadata Read(std::string_view bytes) {
  Source source(bytes);
  return ReadSource(source);
}

Metadata ReadFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that happens to carry a photo's name must
  // not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  Metadata metadata;
  struct stat st;
  // The temporary FdReader lives until this statement ends, so it outlasts the Source that points
  // to it.
  if (::fstat(fd, &st) == 0) metadata = Read(FdReader(fd), st.st_size);
  ::close(fd);
  return metadata;
}

}  // namespace korvalin::exif
