#pragma once

// Byte builders for the reader's tests, fuzz seeds and benchmark: TIFF
// structures with exact values, wrapped in each container the reader knows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalin::exif::fixtures {

inline std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string BigEndian16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An ISO base media box, and one with a version and zero flags.
inline std::string Box(std::string_view type, std::string_view payload) {
  return BigEndian32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) +
         std::string(payload);
}

inline std::string FullBox(std::string_view type, uint8_t version, std::string_view payload) {
  return Box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') +
                       std::string(payload));
}

// One IFD entry; `value` holds the value's bytes in the TIFF's byte order.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::string value;
};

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
  kDateTimeOriginal = 36867,
  kDateTimeDigitized = 36868,
  kOffsetTime = 36880,
  kOffsetTimeOriginal = 36881,
  kOffsetTimeDigitized = 36882,
  kLensModel = 42036,
};

// Writes TIFF data in one byte order.
class TiffWriter {
 public:
  explicit TiffWriter(bool little_endian) : little_(little_endian) {}

  std::string U16(uint16_t v) const {
    std::string s = BigEndian16(v);
    return little_ ? std::string(s.rbegin(), s.rend()) : s;
  }
  std::string U32(uint32_t v) const {
    std::string s = BigEndian32(v);
    return little_ ? std::string(s.rbegin(), s.rend()) : s;
  }

  Entry Ascii(uint16_t tag, std::string_view text) const {
    return {tag, 2, static_cast<uint32_t>(text.size() + 1), std::string(text) + '\0'};
  }
  // An ASCII value of exactly these bytes, its count their length: for
  // cameras whose count runs past the terminator, or that write none.
  Entry AsciiBytes(uint16_t tag, std::string_view bytes) const {
    return {tag, 2, static_cast<uint32_t>(bytes.size()), std::string(bytes)};
  }
  Entry Short(uint16_t tag, uint16_t v) const { return {tag, 3, 1, U16(v)}; }
  Entry Long(uint16_t tag, uint32_t v) const { return {tag, 4, 1, U32(v)}; }
  Entry Rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& parts) const {
    Entry e{tag, 5, static_cast<uint32_t>(parts.size()), ""};
    for (auto [num, den] : parts) e.value += U32(num) + U32(den);
    return e;
  }
  Entry SignedRationals(uint16_t tag, const std::vector<std::pair<int32_t, int32_t>>& parts) const {
    Entry e{tag, 10, static_cast<uint32_t>(parts.size()), ""};
    for (auto [num, den] : parts) {
      e.value += U32(static_cast<uint32_t>(num)) + U32(static_cast<uint32_t>(den));
    }
    return e;
  }

  // A TIFF whose IFD0 holds `ifd0`, followed by pointers (tags 34665 and
  // 34853) to an Exif and a GPS IFD when those are not empty.
  std::string Build(std::vector<Entry> ifd0, const std::vector<Entry>& exif = {},
                    const std::vector<Entry>& gps = {}) const {
    const uint32_t ifd0_at = 8;
    uint32_t extra = (exif.empty() ? 0 : 1) + (gps.empty() ? 0 : 1);
    uint32_t exif_at = ifd0_at + IfdSize(ifd0.size() + extra);
    uint32_t gps_at = exif_at + (exif.empty() ? 0 : IfdSize(exif.size()));
    uint32_t data_at = gps_at + (gps.empty() ? 0 : IfdSize(gps.size()));
    if (!exif.empty()) ifd0.push_back(Long(34665, exif_at));
    if (!gps.empty()) ifd0.push_back(Long(34853, gps_at));

    std::string head = (little_ ? std::string("II") : std::string("MM")) + U16(42) + U32(ifd0_at);
    std::string data;
    std::string ifds = Ifd(ifd0, data_at, data);
    if (!exif.empty()) ifds += Ifd(exif, data_at, data);
    if (!gps.empty()) ifds += Ifd(gps, data_at, data);
    return head + ifds + data;
  }

 private:
  static uint32_t IfdSize(size_t entries) { return static_cast<uint32_t>(2 + 12 * entries + 4); }

  // An IFD; values over 4 bytes go to `data`, which starts at `data_at`.
  std::string Ifd(const std::vector<Entry>& entries, uint32_t data_at, std::string& data) const {
    std::string out = U16(static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
      out += U16(e.tag) + U16(e.type) + U32(e.count);
      if (e.value.size() <= 4) {
        out += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        out += U32(data_at + static_cast<uint32_t>(data.size()));
        data += e.value;
        if (data.size() % 2) data += '\0';
      }
    }
    return out + U32(0);
  }

  bool little_;
};

// What a camera writes, split by IFD.
struct CameraTags {
  std::vector<Entry> ifd0, exif, gps;
};

// Make, model, software, orientation 6, DateTimeOriginal 2023:07:01
// 12:30:00 at +08:00, lens, and 40°26'46.14"N 79°58'56.16"W.
inline CameraTags SampleTags(const TiffWriter& w) {
  return {
      .ifd0 = {w.Ascii(kMake, "Canon"), w.Ascii(kModel, "EOS R5 "), w.Short(kOrientation, 6),
               w.Ascii(kSoftware, "Firmware 1.8.1"), w.Ascii(kDateTime, "2023:07:02 08:00:00")},
      .exif = {w.Ascii(kDateTimeOriginal, "2023:07:01 12:30:00"),
               w.Ascii(kOffsetTimeOriginal, "+08:00"),
               w.Ascii(kLensModel, "RF24-105mm F4 L IS USM")},
      .gps = {w.Ascii(kGPSLatitudeRef, "N"),
              w.Rationals(kGPSLatitude, {{40, 1}, {26, 1}, {4614, 100}}),
              w.Ascii(kGPSLongitudeRef, "W"),
              w.Rationals(kGPSLongitude, {{79, 1}, {58, 1}, {5616, 100}})},
  };
}

inline std::string SampleTiff(bool little_endian) {
  TiffWriter w(little_endian);
  CameraTags tags = SampleTags(w);
  return w.Build(tags.ifd0, tags.exif, tags.gps);
}

// Shapes that real cameras write and the reader must take: a Model whose
// count runs past its terminator, and GPS as SRATIONAL (some Android phones),
// here 31°12'0"S 121°30'0"E.
inline Entry ModelPastTerminator(const TiffWriter& w) {
  return w.AsciiBytes(kModel, std::string_view("ION230\0F", 8));
}
inline std::vector<Entry> SignedGPS(const TiffWriter& w) {
  return {w.Ascii(kGPSLatitudeRef, "S"),
          w.SignedRationals(kGPSLatitude, {{31, 1}, {12, 1}, {0, 1}}),
          w.Ascii(kGPSLongitudeRef, "E"),
          w.SignedRationals(kGPSLongitude, {{121, 1}, {3000, 100}, {0, 1}})};
}

inline std::string JPEGSegment(uint8_t marker, std::string_view payload) {
  return std::string{'\xFF', static_cast<char>(marker)} +
         BigEndian16(static_cast<uint16_t>(payload.size() + 2)) + std::string(payload);
}

// A JPEG stream with a JFIF header, an optional XMP packet, the EXIF block
// and a stand-in for the image data.
inline std::string JPEG(std::string_view tiff, bool xmp_first = false) {
  std::string out = "\xFF\xD8";
  out += JPEGSegment(0xE0, std::string("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14));
  if (xmp_first) {
    out += JPEGSegment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  }
  if (!tiff.empty()) out += JPEGSegment(0xE1, std::string("Exif\0\0", 6) + std::string(tiff));
  out += JPEGSegment(0xDB, std::string(65, '\x01'));
  out += JPEGSegment(0xDA, std::string("\x01\x01\0\0\x3F\0", 6)) + "\x12\x34\xFF\x00\x56";
  return out + "\xFF\xD9";
}

inline std::string PNGChunk(std::string_view type, std::string_view data) {
  // The check value is not verified by the reader; a fixed one will do.
  return BigEndian32(static_cast<uint32_t>(data.size())) + std::string(type) + std::string(data) +
         BigEndian32(0);
}

inline std::string PNG(std::string_view tiff) {
  std::string out = "\x89PNG\r\n\x1A\n";
  out += PNGChunk("IHDR", BigEndian32(1) + BigEndian32(1) + std::string("\x08\x02\0\0\0", 5));
  out += PNGChunk("eXIf", tiff);
  out += PNGChunk("IDAT", "x");
  return out + PNGChunk("IEND", "");
}

struct HeifOptions {
  uint32_t lead = 6;         // the item's leading offset to the TIFF header
  bool exif_header = true;   // "Exif" 00 00 between the offset and the TIFF data
  uint8_t iinf_version = 0;  // 0: 16-bit entry count, else 32-bit
  uint8_t infe_version = 2;  // 2, or 3 for 32-bit item IDs
  uint8_t iloc_version = 1;  // 0, 1 or 2
  bool large_meta = false;   // write the meta box with a 64-bit size
};

// A HEIC with an image item and an Exif item (ID 2) in the media data box.
inline std::string Heif(std::string_view tiff, const HeifOptions& o = {}) {
  std::string ftyp = Box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  std::string item =
      BigEndian32(o.lead) + (o.exif_header ? std::string("Exif\0\0", 6) : "") + std::string(tiff);
  auto id = [&](uint32_t v) { return o.infe_version >= 3 ? BigEndian32(v) : BigEndian16(v); };
  auto infe = [&](uint32_t item_id, std::string_view type) {
    return FullBox("infe", o.infe_version, id(item_id) + BigEndian16(0) + std::string(type) + '\0');
  };
  std::string count = o.iinf_version == 0 ? BigEndian16(2) : BigEndian32(2);
  std::string iinf = FullBox("iinf", o.iinf_version, count + infe(1, "hvc1") + infe(2, "Exif"));
  std::string hdlr = FullBox("hdlr", 0, std::string(4, '\0') + "pict" + std::string(13, '\0'));
  auto iloc = [&](uint32_t exif_at) {
    // Offset, length and base-offset fields of 4 bytes; version 1 and 2
    // carry a 2-byte extent index.
    bool wide = o.iloc_version >= 2;
    bool indexed = o.iloc_version >= 1;
    auto item_id = [&](uint32_t v) { return wide ? BigEndian32(v) : BigEndian16(v); };
    auto entry = [&](uint32_t item_id_value, uint32_t base, uint32_t offset, uint32_t length) {
      std::string e = item_id(item_id_value);
      if (o.iloc_version == 1 || o.iloc_version == 2) e += BigEndian16(0);
      e += BigEndian16(0) + BigEndian32(base) + BigEndian16(1);
      if (indexed) e += BigEndian16(0);
      return e + BigEndian32(offset) + BigEndian32(length);
    };
    std::string head = std::string("\x44", 1) + (indexed ? "\x42" : "\x40");
    std::string items = (wide ? BigEndian32(2) : BigEndian16(2)) + entry(1, 0, 0, 0) +
                        entry(2, 8, exif_at - 8, static_cast<uint32_t>(item.size()));
    return FullBox("iloc", o.iloc_version, head + items);
  };
  auto meta = [&](uint32_t exif_at) {
    std::string payload =
        std::string(4, '\0') + hdlr + FullBox("pitm", 0, BigEndian16(1)) + iinf + iloc(exif_at);
    if (!o.large_meta) return Box("meta", payload);
    return BigEndian32(1) + "meta" + BigEndian32(0) + BigEndian32(16 + payload.size()) + payload;
  };
  uint32_t exif_at = static_cast<uint32_t>(ftyp.size() + meta(0).size() + 8);
  return ftyp + meta(exif_at) + Box("mdat", item);
}

// A comment box of a CR3: its type, then TIFF data with its own header.
inline std::string CanonComment(std::string_view type, std::string_view tiff) {
  return Box(type, tiff);
}

// The CR3 metadata uuid (Canon's identifier) holding the given comment
// boxes, inside a movie box after the header box.
inline std::string Cr3(const std::vector<std::string>& comment_boxes) {
  static const std::string kCanonUuid(
      "\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48", 16);
  std::string payload = kCanonUuid + FullBox("CNCV", 0, "CanonCR3_001/01.09.00/00.00.00");
  for (const std::string& b : comment_boxes) payload += b;
  std::string ftyp = Box("ftyp", std::string("crx \0\0\0\x01"
                                             "crx isom",
                                             16));
  std::string mvhd = FullBox("mvhd", 0, std::string(96, '\0'));
  return ftyp + Box("moov", Box("uuid", payload) + mvhd) + Box("mdat", std::string(64, '\x55'));
}

// The usual CR3: IFD0 in CMT1, the Exif IFD in CMT2, the GPS IFD in CMT4,
// each a TIFF of its own (here all little-endian, as Canon writes them).
inline std::string SampleCr3() {
  TiffWriter w(true);
  CameraTags tags = SampleTags(w);
  return Cr3({CanonComment("CMT1", w.Build(tags.ifd0)), CanonComment("CMT2", w.Build(tags.exif)),
              CanonComment("CMT4", w.Build(tags.gps))});
}

// An MP4 (or, with brand "qt  ", a MOV) whose movie header carries a
// creation time and whose user data carries a ©day text.
inline std::string Movie(std::string_view brand = "isom") {
  std::string mvhd_payload = BigEndian32(3771331200u) + BigEndian32(3771331200u) +
                             BigEndian32(1000) + BigEndian32(2000) + std::string(80, '\0');
  std::string day =
      Box("\xA9"
          "day",
          BigEndian16(20) + BigEndian16(0) + "2023-07-01T12:30:00+0800");
  std::string moov = Box("moov", FullBox("mvhd", 0, mvhd_payload) + Box("udta", day));
  return Box("ftyp", std::string(brand) + std::string("\0\0\x02\0", 4) + std::string(brand)) +
         Box("mdat", std::string(32, '\0')) + moov;
}

}  // namespace korvalin::exif::fixtures
