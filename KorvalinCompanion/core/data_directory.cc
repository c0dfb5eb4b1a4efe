/*
 * Works out where the daemon keeps its data and reads the certificate fingerprint stored there.
 * The folder is only computed, never checked, so a caller passes the result on to the fingerprint
 * reader, which treats a missing folder like a missing file.
 */
#include "KorvalinCompanion/core/data_directory.h"

#include <limits.h>
#include <unistd.h>

#include <cctype>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

constexpr size_t kFingerprintLength = 64;

// `path` taken from the working directory, as the daemon takes a relative
// --out; unchanged when the working directory cannot be read.
std::string FromWorkingDirectory(std::string_view path) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);
  return base::PathJoin(cwd, path);
}

}  // namespace

std::string ResolveDataDirectory(std::string_view data_dir_override, const Getenv& getenv) {
  const std::string_view trimmed = base::TrimSpace(data_dir_override);
  if (!trimmed.empty()) {
    // The front character may be read because the trimmed text is not empty here. "/srv/k" stays
    // as it is, and "data/k" is joined to the working directory.
    return trimmed.front() == '/' ? std::string(trimmed) : FromWorkingDirectory(trimmed);
  }
  if (auto support = ApplicationSupportDirectory(getenv))
    return base::PathJoin(*support, "korvalin");
  return FromWorkingDirectory("korvalind-out");
}

std::optional<std::string> ReadTLSFingerprint(const std::string& data_directory) {
  auto text = base::ReadFile(base::PathJoin(data_directory, "tls/fingerprint"));
  if (!text || !base::ValidUtf8(*text)) return std::nullopt;
  std::string fingerprint(base::TrimSpace(*text));
  // The length is checked after trimming, so 64 digits and a line break pass.
  if (fingerprint.size() != kFingerprintLength) return std::nullopt;
  for (char c : fingerprint) {
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return base::AsciiLower(fingerprint);
}

}  // namespace korvalin::companion::core
