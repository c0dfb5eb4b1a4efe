#pragma once

// Builders of small ISO-BMFF (MP4/MOV) box trees for the display tests and
// the fuzz seeds. Only the fields the container walk reads are meaningful;
// the rest is zero fill of a plausible length.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvalin::display::testboxes {

inline std::string BigEndian32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return out;
}

inline std::string BigEndian64(uint64_t value) {
  return BigEndian32(static_cast<uint32_t>(value >> 32)) +
         BigEndian32(static_cast<uint32_t>(value & 0xffffffff));
}

inline std::string Zeros(size_t count) { return std::string(count, '\0'); }

// A box with a 32-bit size.
inline std::string Box(std::string_view type, std::string_view payload = {}) {
  return BigEndian32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) +
         std::string(payload);
}

// A box with the 64-bit size form (32-bit size 1, then the real size).
inline std::string LargeBox(std::string_view type, std::string_view payload = {}) {
  return BigEndian32(1) + std::string(type) + BigEndian64(16 + payload.size()) +
         std::string(payload);
}

// A box whose 32-bit size field says `claimed` whatever its payload.
inline std::string BoxClaiming(std::string_view type, uint32_t claimed,
                               std::string_view payload = {}) {
  return BigEndian32(claimed) + std::string(type) + std::string(payload);
}

inline std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

inline std::string Ftyp() { return Box("ftyp", "isom" + BigEndian32(512) + "isomiso2mp41"); }

// A handler box: version and flags, pre_defined, handler type, reserved, name.
inline std::string Hdlr(std::string_view handler) {
  return Box("hdlr", Concat({Zeros(8), handler, Zeros(12), std::string_view("Handler\0", 8)}));
}

// A track whose media carries `handler` ("vide", "soun", "pict", ...).
inline std::string Track(std::string_view handler) {
  return Box("trak",
             Concat({Box("tkhd", Zeros(84)),
                     Box("mdia", Concat({Box("mdhd", Zeros(24)), Hdlr(handler),
                                         Box("minf", Box("dinf", Box("dref", Zeros(8))))}))}));
}

inline std::string Movie(std::initializer_list<std::string_view> tracks) {
  std::string payload = Box("mvhd", Zeros(100));
  for (std::string_view track : tracks) payload += track;
  return Box("moov", payload);
}

inline std::string MediaData(size_t bytes) { return Box("mdat", std::string(bytes, '\x5a')); }

}  // namespace korvalin::display::testboxes
