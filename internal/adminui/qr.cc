/*
 * Renders text as a QR code PNG in memory, and turns bytes into Base64 text. For the PNG,
 * libqrencode yields a grid of modules, which is scaled by a whole number, painted into a buffer
 * of one grey byte per pixel and then compressed by libpng. Each stage can fail and returns its
 * own error, and no state is kept between calls.
 */
#include "internal/adminui/qr.h"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalin::adminui {
namespace {

constexpr int kQuietZone = 4;

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

base::Result<std::string> QRCodePNG(std::string_view text, int size) {
  const std::string data(text);
  // The encoder takes a C string and would silently drop everything after a NUL.
  if (data.find('\0') != std::string::npos) return base::Fail("qr: text holds a NUL byte");
  // Version 0 lets the library choose the smallest symbol that holds the text.
  std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeString8bit(data.c_str(), /*version=*/0, QR_ECLEVEL_M));
  if (!code) return base::Failf("qr: encode: {}", std::strerror(errno));
  const int modules = code->width + 2 * kQuietZone;
  // Whole pixels per module keep every module square; what is left over
  // widens the white border evenly.
  const int scale = size / modules;
  if (scale < 1) return base::Failf("qr: {} modules do not fit {} pixels", modules, size);
  // For 25 modules in 256 pixels, `modules` is 33, `scale` 7 and 25 pixels are left over, so the
  // offset is 12 + 28 = 40. The odd pixel goes to the right and bottom.
  const int offset = (size - scale * modules) / 2 + kQuietZone * scale;

  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;  // bit 0: dark module
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = pixels.data() + static_cast<size_t>(offset + y * scale + dy) * size;
        std::memset(row + offset + x * scale, 0x00, scale);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t bytes = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the image. Row
  // stride 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr)) {
    return base::Failf("qr: png: {}", image.message);
  }
  std::string png(bytes, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels.data(), 0, nullptr)) {
    return base::Failf("qr: png: {}", image.message);
  }
  png.resize(bytes);
  return png;
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL that it does not count: 4 input bytes reserve 9, and
  // the resize keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace korvalin::adminui
