#pragma once

// Perceptual fingerprints of still images: a small signature that survives
// resizing and recompression, so phones can find near-duplicates without
// downloading the images.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvalin::perceptual {

// The label every stored fingerprint carries. Fingerprints with another label
// are recomputed, so any change to how a Signature is computed needs a new one.
inline constexpr std::string_view Version = "phash-v1";

// Signature is the fingerprint of one image. Stored in the catalog and sent to
// phones: the hashes' bit order and the block means' order must not change.
struct Signature {
  // Average hash: bit 63 is the first sample tested, bit 0 the last.
  uint64_t average_hash = 0;
  // Difference hash, same bit order.
  uint64_t difference_hash = 0;
  // Mean gray level of each 4 x 4 block of the 32 x 32 gray image, row by row.
  std::array<uint8_t, 64> block_means{};

  // False for the all-zero signature, which stands for "no fingerprint".
  bool Valid() const { return average_hash != 0 || difference_hash != 0; }

  friend bool operator==(const Signature&, const Signature&) = default;
};

// A non-owning view of 8-bit RGBA pixels with premultiplied alpha, row by row,
// `stride` bytes from one row to the next (at least 4 * width). Opaque images
// simply have every alpha at 255.
struct ImageView {
  int width = 0;
  int height = 0;
  size_t stride = 0;
  const uint8_t* rgba = nullptr;

  bool Empty() const { return width <= 0 || height <= 0 || rgba == nullptr; }
};

// An owned RGBA image: 8-bit channels, premultiplied alpha, rows packed
// (stride 4 * width).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  ImageView View() const {
    if (width <= 0 || height <= 0 ||
        rgba.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
      return {};
    }
    return {width, height, static_cast<size_t>(width) * 4, rgba.data()};
  }
};

// The fingerprint of `image`; the zero signature when the image is empty.
// Pure and thread-safe.
Signature Compute(ImageView image);
inline Signature Compute(const Image& image) { return Compute(image.View()); }

}  // namespace korvalin::perceptual
