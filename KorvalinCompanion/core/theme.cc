/*
 * Turns packed palette values into colours, limits the background's intensity, and shortens paths
 * by a home folder that is either given or looked up through the environment and then the user
 * database.
 */
#include "KorvalinCompanion/core/theme.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvalin::companion::core {
namespace {

constexpr double kMinIntensity = 0.6;
constexpr double kMaxIntensity = 1.4;

std::string HomeDirectory(const Getenv& getenv) {
  std::string home = getenv("HOME");
  if (home.starts_with('/')) return home;
  // The entry's strings live in this buffer, so the directory is copied into the returned string
  // before the buffer goes.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

RGBColor CompanionPalette::Color(uint32_t light, uint32_t dark) const {
  const uint32_t value = scheme == ColorScheme::kDark ? dark : light;
  return RGBColor{.red = static_cast<double>((value >> 16) & 0xFF) / 255.0,
                  .green = static_cast<double>((value >> 8) & 0xFF) / 255.0,
                  .blue = static_cast<double>(value & 0xFF) / 255.0,
                  .opacity = 1.0};
}

double ClampAtmosphereIntensity(double intensity) {
  // NaN compares false with both bounds, so clamp would pass it through.
  if (std::isnan(intensity)) return kMinIntensity;
  return std::clamp(intensity, kMinIntensity, kMaxIntensity);
}

std::string AbbreviatingHomeDirectory(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The slash test keeps /home/anna from being shortened for home /home/ann; the size test makes
  // that index valid.
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~/" + std::string(path.substr(home.size() + 1));
  }
  return std::string(path);
}

std::string AbbreviatingHomeDirectory(std::string_view path, const Getenv& getenv) {
  return AbbreviatingHomeDirectory(path, HomeDirectory(getenv));
}

}  // namespace korvalin::companion::core
