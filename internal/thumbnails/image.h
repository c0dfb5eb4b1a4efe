#pragma once

// The in-memory bitmap every decoder, resampler and encoder of thumbnails
// shares.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvalin::thumbnails {

// Image is an owned 8-bit RGBA bitmap with premultiplied alpha, rows packed
// (4 * width bytes each), origin at the top left. Move-only.
struct Image {
  int width = 0;
  int height = 0;
  std::unique_ptr<uint8_t[]> rgba;

  // An image of the given size whose pixels are left for the caller to fill.
  static Image Uninitialized(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba = std::make_unique_for_overwrite<uint8_t[]>(image.ByteSize());
    return image;
  }

  bool Empty() const { return width <= 0 || height <= 0 || rgba == nullptr; }
  size_t Stride() const { return static_cast<size_t>(width) * 4; }
  size_t ByteSize() const { return Stride() * static_cast<size_t>(height); }
  uint8_t* Row(int y) { return rgba.get() + Stride() * static_cast<size_t>(y); }
  const uint8_t* Row(int y) const { return rgba.get() + Stride() * static_cast<size_t>(y); }
};

// ImageView borrows rows laid out like an Image's, except that a row may be
// longer than 4 * width bytes (a decoder's own buffer, padded for alignment).
struct ImageView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t bytes_per_row = 0;

  static ImageView Of(const Image& image) {
    return {image.rgba.get(), image.width, image.height, image.Stride()};
  }

  bool Empty() const { return width <= 0 || height <= 0 || pixels == nullptr; }
  const uint8_t* Row(int y) const { return pixels + bytes_per_row * static_cast<size_t>(y); }
};

}  // namespace korvalin::thumbnails
