// ISO base media files: the Exif item of a HEIF `meta` box, and the Canon
// comment boxes (CMT1, CMT2, CMT4) inside a CR3's movie box.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "internal/exif/exif_internal.h"

namespace korvalin::exif::internal {
namespace {

// A loaded box payload is read only up to this many bytes; what lies beyond
// stays unread.
constexpr int64_t kMaxLoadedPayload = 16 << 20;
// Real CR3 files hold one of each comment box; a hostile payload could hold
// millions of them, each an IFD walk.
constexpr int kMaxCommentBoxes = 64;

struct Box {
  char type[4];
  int64_t offset;  // of the payload
  int64_t length;  // of the payload

  bool Is(std::string_view t) const { return std::string_view(type, 4) == t; }
  int64_t ContentEnd() const { return offset + length; }
};

uint64_t BigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Visits the boxes in [start, end) until `visit` answers false. A box that
// is too small or runs past the range ends the walk.
template <typename Visit>
void WalkBoxes(Source& source, int64_t start, int64_t end, Visit visit) {
  int64_t pos = start;
  while (end - pos >= 8) {
    uint8_t head[16];
    if (!source.ReadAt(pos, 8, head)) return;
    uint64_t size = BigEndian(head, 4);
    uint64_t header = 8;
    if (size == 0) {
      size = static_cast<uint64_t>(end - pos);
    } else if (size == 1) {
      if (!source.ReadAt(pos + 8, 8, head + 8)) return;
      size = BigEndian(head + 8, 8);
      header = 16;
    }
    if (size < 8 || size < header || size > static_cast<uint64_t>(end - pos)) return;
    Box box;
    std::memcpy(box.type, head + 4, 4);
    box.offset = pos + static_cast<int64_t>(header);
    box.length = static_cast<int64_t>(size - header);
    if (!visit(box)) return;
    pos += static_cast<int64_t>(size);
  }
}

// Reads big-endian fields of 0 to 8 bytes from a byte range, never past its
// end.
class Cursor {
 public:
  Cursor(Source& source, int64_t pos, int64_t end) : source_(source), pos_(pos), end_(end) {}

  // A field of `n` bytes (0: absent, value 0); nullopt past the end or for
  // sizes above 8.
  std::optional<uint64_t> Sized(uint32_t n) {
    if (n == 0) return 0;
    if (n > 8 || end_ - pos_ < static_cast<int64_t>(n)) return std::nullopt;
    uint8_t b[8];
    if (!source_.ReadAt(pos_, n, b)) return std::nullopt;
    pos_ += n;
    return BigEndian(b, n);
  }

  bool Skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - pos_)) return false;
    pos_ += static_cast<int64_t>(n);
    return true;
  }

 private:
  Source& source_;
  int64_t pos_;
  int64_t end_;
};

std::optional<uint32_t> ParseInfe(Source& source, const Box& infe) {
  uint8_t b[14];
  auto version = source.U8(infe.offset);
  if (!version) return std::nullopt;
  size_t need = *version < 3 ? 12 : 14;
  if (infe.length < static_cast<int64_t>(need) || !source.ReadAt(infe.offset, need, b)) {
    return std::nullopt;
  }
  if (*version < 3) {
    if (std::memcmp(b + 8, "Exif", 4) != 0) return std::nullopt;
    return static_cast<uint32_t>(BigEndian(b + 4, 2));
  }
  if (std::memcmp(b + 10, "Exif", 4) != 0) return std::nullopt;
  return static_cast<uint32_t>(BigEndian(b + 4, 4));
}

// The ID of the first "Exif" item of the first `iinf` box.
std::optional<uint32_t> FindExifItemID(Source& source, int64_t start, int64_t end) {
  std::optional<uint32_t> id;
  WalkBoxes(source, start, end, [&](const Box& iinf) {
    if (!iinf.Is("iinf")) return true;
    auto version = source.U8(iinf.offset);
    if (!version || iinf.length < 4) return false;
    int64_t children = iinf.offset + 4 + (*version == 0 ? 2 : 4);
    WalkBoxes(source, children, iinf.ContentEnd(), [&](const Box& infe) {
      if (infe.Is("infe")) id = ParseInfe(source, infe);
      return !id;
    });
    return false;
  });
  return id;
}

struct Extent {
  int64_t offset;
  uint64_t length;
};

// The first extent of item `want` in an `iloc` payload. Offsets are taken
// as file offsets whatever the construction method.
std::optional<Extent> ParseIlocForItem(Source& source, const Box& iloc, uint32_t want) {
  uint8_t head[6];
  if (iloc.length < 6 || !source.ReadAt(iloc.offset, sizeof head, head)) return std::nullopt;
  uint8_t version = head[0];
  uint32_t offset_size = head[4] >> 4, length_size = head[4] & 0x0F;
  uint32_t base_offset_size = head[5] >> 4, index_size = head[5] & 0x0F;
  if (offset_size > 8 || length_size > 8 || base_offset_size > 8 || index_size > 8) {
    return std::nullopt;
  }
  Cursor c(source, iloc.offset + 6, iloc.ContentEnd());
  auto items = c.Sized(version < 2 ? 2 : 4);
  if (!items) return std::nullopt;
  const uint64_t extent_size = index_size + offset_size + length_size;
  for (uint64_t i = 0; i < *items; ++i) {
    auto id = c.Sized(version < 2 ? 2 : 4);
    if (!id) return std::nullopt;
    if ((version == 1 || version == 2) && !c.Skip(2)) return std::nullopt;
    if (!c.Skip(2)) return std::nullopt;  // data reference index
    auto base = c.Sized(base_offset_size);
    auto extents = c.Sized(2);
    if (!base || !extents) return std::nullopt;
    if (*id != want) {
      if (!c.Skip(*extents * extent_size)) return std::nullopt;
      continue;
    }
    if (*extents == 0 || !c.Skip(index_size)) return std::nullopt;
    auto offset = c.Sized(offset_size);
    auto length = c.Sized(length_size);
    if (!offset || !length) return std::nullopt;
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    if (*base > kMax || *offset > kMax - *base) return std::nullopt;
    return Extent{.offset = static_cast<int64_t>(*base + *offset), .length = *length};
  }
  return std::nullopt;
}

std::optional<Extent> FindItemLocation(Source& source, int64_t start, int64_t end, uint32_t id) {
  std::optional<Extent> extent;
  WalkBoxes(source, start, end, [&](const Box& box) {
    if (!box.Is("iloc")) return true;
    extent = ParseIlocForItem(source, box, id);
    return false;
  });
  return extent;
}

// Where the TIFF header lies inside an Exif item: after the item's leading
// big-endian offset, or else at the first TIFF magic in its first 16 bytes.
std::optional<int64_t> LocateTiffInItem(Source& source, const Extent& item) {
  uint8_t b[32];
  size_t n = static_cast<size_t>(std::min<uint64_t>(item.length, sizeof b));
  if (!source.ReadAt(item.offset, n, b)) return std::nullopt;
  if (n >= 4) {
    uint64_t at = 4 + BigEndian(b, 4);
    if (at + 4 <= n && IsTiffMagic(b + at)) return static_cast<int64_t>(at);
  }
  for (size_t at = 0; at <= 12 && at + 4 <= std::min<size_t>(n, 16); ++at) {
    if (IsTiffMagic(b + at)) return static_cast<int64_t>(at);
  }
  return std::nullopt;
}

Metadata FromHeifMeta(Source& source, const Box& meta) {
  if (meta.length < 4) return {};
  int64_t children = meta.offset + 4;  // after version and flags
  auto id = FindExifItemID(source, children, meta.ContentEnd());
  if (!id) return {};
  auto item = FindItemLocation(source, children, meta.ContentEnd(), *id);
  if (!item || item->length == 0) return {};
  auto at = LocateTiffInItem(source, *item);
  if (!at || *at > std::numeric_limits<int64_t>::max() - item->offset) return {};
  TiffFields fields;
  if (!ReadTiff(source, item->offset + *at, Ifd::kIfd0, fields)) return {};
  return ToMetadata(fields);
}

// Reads every CMT1, CMT2 and CMT4 box found in a uuid payload (at
// `payload_offset` in the file) in order, once the payload holds a CMT1.
void MergeCanonCmt(Source& source, int64_t payload_offset, const std::vector<uint8_t>& payload,
                   TiffFields& fields, int& budget) {
  const uint8_t* data = payload.data();
  const size_t n = payload.size();
  if (n < 4 || memmem(data, n, "CMT1", 4) == nullptr) return;
  for (size_t at = 0; at + 4 <= n && budget > 0;) {
    const void* hit = memmem(data + at, n - at, "CMT", 3);
    if (hit == nullptr) return;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    if (at + 4 > n) return;
    std::optional<Ifd> ifd;
    switch (data[at + 3]) {
      case '1':
        ifd = Ifd::kIfd0;
        break;
      case '2':
        ifd = Ifd::kExif;
        break;
      case '4':
        ifd = Ifd::kGPS;
        break;
    }
    if (ifd) {
      --budget;
      ReadTiff(source, payload_offset + static_cast<int64_t>(at) + 4, *ifd, fields);
    }
    ++at;
  }
}

Metadata FromMovieBox(Source& source, const Box& moov) {
  TiffFields fields;
  int budget = kMaxCommentBoxes;
  std::vector<uint8_t> payload;
  WalkBoxes(source, moov.offset, moov.ContentEnd(), [&](const Box& box) {
    if (!box.Is("uuid") || box.length <= 16) return true;
    int64_t start = box.offset + 16;  // after the box's identifier
    payload.resize(static_cast<size_t>(std::min(box.length - 16, kMaxLoadedPayload)));
    if (source.ReadAt(start, payload.size(), payload.data())) {
      MergeCanonCmt(source, start, payload, fields, budget);
    }
    return budget > 0;
  });
  return ToMetadata(fields);
}

}  // namespace

Metadata FromIsoBmff(Source& source) {
  Metadata result;
  WalkBoxes(source, 0, source.size(), [&](const Box& box) {
    if (box.Is("meta")) {
      result = FromHeifMeta(source, box);
      return false;
    }
    if (box.Is("moov")) {
      result = FromMovieBox(source, box);
      return false;
    }
    return true;
  });
  return result;
}

}  // namespace korvalin::exif::internal
