/*
 * Chooses the companion's folders from environment variables and makes a private one on request.
 * TokenDirectory tries Application Support, then the runtime directory, then a temporary one, and
 * returns only a path; a caller passes that path to EnsurePrivateDirectory before writing into it.
 */
#include "KorvalinCompanion/core/application_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace korvalin::companion::core {
namespace {

constexpr const char* kCompanionFolderName = "KorvalinCompanion";

std::optional<std::string> AbsoluteFromEnv(const Getenv& getenv, const char* name) {
  std::string value = getenv(name);
  // The empty test comes first because front() on an empty string is undefined.
  if (value.empty() || value.front() != '/') return std::nullopt;
  return value;
}

}  // namespace

std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::optional<std::string> ApplicationSupportDirectory(const Getenv& getenv) {
  if (auto xdg = AbsoluteFromEnv(getenv, "XDG_CONFIG_HOME")) return base::CleanPath(*xdg);
  const std::string home = getenv("HOME");
  if (home.empty()) return std::nullopt;
  return base::PathJoin(home, ".config");
}

std::string TokenDirectory(const Getenv& getenv) {
  if (auto support = ApplicationSupportDirectory(getenv)) {
    // A failure here is not reported; it only moves the choice on to the fallbacks.
    if (base::MkdirAll(*support, 0700).has_value()) {
      return base::PathJoin(*support, kCompanionFolderName);
    }
  }
  if (auto runtime = AbsoluteFromEnv(getenv, "XDG_RUNTIME_DIR")) {
    return base::PathJoin(*runtime, kCompanionFolderName);
  }
  const std::string temp = AbsoluteFromEnv(getenv, "TMPDIR").value_or("/tmp");
  // The temporary directory may be shared between users, so the user id keeps their folders apart:
  // uid 501 gets "KorvalinCompanion-501".
  return base::PathJoin(temp,
                        std::string(kCompanionFolderName) + "-" + std::to_string(::geteuid()));
}

base::Result<void> EnsurePrivateDirectory(const std::string& path) {
  TRY(base::MkdirAll(path, 0700));
  // Checked through one descriptor opened without following a link, so
  // nothing can be swapped in between the check and the change of mode.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
  struct stat st {};
  base::Result<void> result;
  // The owner is tested before the mode, so another user's directory is left as it was. The mask
  // 07777 takes in the set-id and sticky bits, so 02700 is also reset to 0700.
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(base::Error::Os("stat", path, errno));
  } else if (st.st_uid != ::geteuid()) {
    result = base::Failf("open {}: directory belongs to another user", path);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(base::Error::Os("chmod", path, errno));
  }
  ::close(fd);
  return result;
}

}  // namespace korvalin::companion::core
