/*
 * Decides an asset's kind by running its path, software tag, camera facts and pixel size through a
 * fixed sequence of checks, where the first match wins. Classify makes one lower-cased copy of the
 * path and passes it to each path check, so the words in the tables must be lower case to match at
 * all. Nothing is kept between calls.
 */
#include "internal/contentkind/contentkind.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::contentkind {
namespace {

// Portrait width x height of every phone screen we recognise.
struct ScreenSize {
  // The shorter side in every row; MatchesPhoneScreen relies on this.
  int64_t width;
  int64_t height;
};
constexpr std::array<ScreenSize, 12> kPhoneScreens = {{
    {750, 1334},
    {828, 1792},
    {1080, 2340},
    {1080, 2400},
    {1125, 2436},
    {1170, 2532},
    {1179, 2556},
    {1206, 2622},
    {1242, 2688},
    {1284, 2778},
    {1290, 2796},
    {1320, 2868},
}};

constexpr std::array<std::string_view, 5> kScreenRecordingWords = {
    "screen recording", "screenrecording", "/录屏/", "录屏", "屏幕录制"};

constexpr std::array<std::string_view, 2> kScreenshotNameWords = {"screenshot", "截图"};
// Compared with whole path segments, so "my screenshots/a.jpg" does not match, while the name
// words above match anywhere within the last component.
constexpr std::array<std::string_view, 3> kScreenshotSegments = {"screenshots", "screenshot",
                                                                 "截图"};
constexpr std::array<std::string_view, 3> kScreenshotExtensions = {".png", ".jpg", ".jpeg"};

constexpr std::string_view kOwnSoftware = "Korvalin";

// Lower-cases ASCII letters, plus the two non-ASCII letters whose lower case
// is ASCII (U+0130 'İ' -> 'i', U+212A KELVIN SIGN -> 'k'), which could
// otherwise hide a match. No other case change can make or break a match of
// the words above, so other bytes are kept as they are.
std::string NormalizePath(std::string_view path) {
  std::string lower;
  // Enough for the result, which never grows: U+0130 shrinks from two bytes to one, U+212A from
  // three to one.
  lower.reserve(path.size());
  while (!path.empty()) {
    base::DecodedRune rune = base::DecodeRune(path, 0);
    if (rune.rune == 0x130) {
      lower.push_back('i');
    } else if (rune.rune == 0x212a) {
      lower.push_back('k');
    } else if (rune.width == 1) {
      lower.push_back(base::AsciiLower(path[0]));
    } else {
      lower.append(path.substr(0, rune.width));
    }
    // The loop ends only if each decoded width is at least 1.
    path.remove_prefix(rune.width);
  }
  return lower;
}

template <size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != text.npos; });
}

template <size_t N>
bool EqualsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Case-sensitive and exact after trimming: "Korvalin 2" does not match.
bool IsAppGenerated(std::string_view software) { return base::TrimSpace(software) == kOwnSoftware; }

bool HasCameraSignature(std::string_view make, std::string_view model) {
  return !base::TrimSpace(make).empty() || !base::TrimSpace(model).empty();
}

bool MatchesPhoneScreen(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return false;
  // Ordering the sides lets a landscape 2556 x 1179 match the row {1179, 2556}; a size one pixel
  // off matches nothing.
  const int64_t short_side = std::min(width, height);
  const int64_t long_side = std::max(width, height);
  return std::any_of(kPhoneScreens.begin(), kPhoneScreens.end(), [&](const ScreenSize& screen) {
    return screen.width == short_side && screen.height == long_side;
  });
}

// `lower` is the lower-cased catalog path, root name included.
bool PathLooksLikeScreenshot(std::string_view lower) {
  if (ContainsAny(base::PathBase(lower), kScreenshotNameWords)) return true;
  size_t start = 0;
  while (true) {
    size_t slash = lower.find('/', start);
    // On the last segment `slash` is npos, and substr cuts the oversized count to what remains.
    // For "trip/screenshots/a.png" the second pass has start 5 and slash 16, giving "screenshots".
    std::string_view segment = lower.substr(start, slash - start);
    if (EqualsAny(segment, kScreenshotSegments)) return true;
    if (slash == lower.npos) return false;
    start = slash + 1;
  }
}

bool PathLooksLikeScreenRecording(std::string_view lower) {
  return ContainsAny(lower, kScreenRecordingWords);
}

}  // namespace

Classification Classify(const Subject& subject) {
  const std::string lower = NormalizePath(subject.path);
  if (subject.is_video) return {kVideo, PathLooksLikeScreenRecording(lower)};
  // Comes before the path check, so an image with our tag stays a utility shot even inside a
  // screenshots folder.
  if (IsAppGenerated(subject.software)) return {kUtilityShot, false};
  if (PathLooksLikeScreenshot(lower)) return {kScreenCapture, false};
  // Size alone is not enough: a 1179 x 2556 ".heic", or a ".png" with a camera make, falls through
  // to a memory.
  if (!HasCameraSignature(subject.make, subject.model) &&
      MatchesPhoneScreen(subject.width, subject.height) &&
      EqualsAny(base::PathExt(lower), kScreenshotExtensions)) {
    return {kScreenCapture, false};
  }
  return {kMemoryPhoto, false};
}

}  // namespace korvalin::contentkind
