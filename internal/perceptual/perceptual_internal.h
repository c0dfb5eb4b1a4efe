#pragma once

// The steps of Compute, shared with the tests only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/perceptual/perceptual.h"

namespace korvalin::perceptual::internal {

// A width x height 8-bit gray image made from the whole of `image` with
// approximate bilinear interpolation, row by row; nullopt when the image or
// the requested size is empty.
std::optional<std::vector<uint8_t>> ScaleGray(ImageView image, int width, int height);

// The average hash of the top-left pixel of each 4 x 4 block of a 32 x 32
// gray image whose rows are `row_length` pixels long.
uint64_t AverageHash(std::span<const uint8_t> gray, int row_length);

// The difference hash of a 9 x 8 gray image (nine columns, eight rows).
uint64_t DifferenceHash(std::span<const uint8_t> gray);

// The mean of each 4 x 4 block of a 32 x 32 gray image, row by row.
std::array<uint8_t, 64> BlockMeans(std::span<const uint8_t> gray, int row_length);

}  // namespace korvalin::perceptual::internal
