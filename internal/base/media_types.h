#pragma once

// The one table of media file extensions: which files a scan takes as
// photos or videos, and which photos are RAW. Extensions are written lower
// case with their dot; callers lower-case what they look up.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace korvalin::base {

// The photo extensions a scan takes, in the order that picks an asset's
// primary member.
inline constexpr std::array<std::string_view, 16> kPhotoExtensions = {
    ".jpg",  ".jpeg", ".heic", ".heif", ".png", ".webp", ".gif", ".tif",
    ".tiff", ".dng",  ".cr2",  ".cr3",  ".nef", ".arw",  ".raf", ".rw2"};

// The video extensions a scan takes.
inline constexpr std::array<std::string_view, 3> kVideoExtensions = {".mov", ".mp4", ".m4v"};

// RAW photo extensions. ".orf", ".pef" and ".srw" are not photos a scan
// takes; they still count as RAW wherever a file's kind is asked.
inline constexpr std::array<std::string_view, 10> kRawExtensions = {
    ".dng", ".cr2", ".cr3", ".nef", ".arw", ".raf", ".rw2", ".orf", ".pef", ".srw"};

// The longest extension of the table, dot included.
inline constexpr size_t kMaxMediaExtensionLength = 5;

// The position of `lower_ext` in kPhotoExtensions, or nullopt.
constexpr std::optional<size_t> PhotoExtensionRank(std::string_view lower_ext) {
  const auto* it = std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(), lower_ext);
  if (it == kPhotoExtensions.end()) return std::nullopt;
  return static_cast<size_t>(it - kPhotoExtensions.begin());
}

constexpr bool IsPhotoExtension(std::string_view lower_ext) {
  return PhotoExtensionRank(lower_ext).has_value();
}

constexpr bool IsVideoExtension(std::string_view lower_ext) {
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower_ext) !=
         kVideoExtensions.end();
}

constexpr bool IsRawExtension(std::string_view lower_ext) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), lower_ext) != kRawExtensions.end();
}

namespace media_types_internal {
constexpr bool AllFit() {
  auto fits = [](std::string_view ext) { return ext.size() <= kMaxMediaExtensionLength; };
  return std::all_of(kPhotoExtensions.begin(), kPhotoExtensions.end(), fits) &&
         std::all_of(kVideoExtensions.begin(), kVideoExtensions.end(), fits) &&
         std::all_of(kRawExtensions.begin(), kRawExtensions.end(), fits);
}
}  // namespace media_types_internal
static_assert(media_types_internal::AllFit());

}  // namespace korvalin::base
