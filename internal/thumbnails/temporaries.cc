// The names of the thumbnail writers' temporary files, and their removal
// after a writer was killed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/file.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::thumbnails {
namespace {

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The stem of "<stem>.<token>" + `suffix`, where the stem is not empty and
// the token is lower-case hex digits (a random suffix, or a process id).
std::optional<std::string_view> StemBeforeRandomPart(std::string_view name,
                                                     std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !IsHex(name.substr(dot + 1))) {
    return std::nullopt;
  }
  return name.substr(0, dot);
}

}  // namespace

std::string StillTempFilename(std::string_view file_id) {
  // Unique, as two processes may write one directory; without a random
  // source the plain name still works for a single writer.
  auto suffix = base::RandomHex(8);
  std::string name = std::string(file_id) + ".jpg";
  if (suffix) name += "." + *suffix;
  return name + ".still";
}

bool IsTemporaryName(std::string_view name) {
  if (name.starts_with('.')) return StemBeforeRandomPart(name.substr(1), ".tmp").has_value();
  if (name.ends_with(".still")) {
    if (name.size() > 10 && name.ends_with(".jpg.still")) return true;
    auto stem = StemBeforeRandomPart(name, ".still");
    return stem && stem->size() > 4 && stem->ends_with(".jpg");
  }
  return StemBeforeRandomPart(name, ".tmp.jpg").has_value();
}

base::Result<int> RemoveTemporaries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
  if (!stream) {
    if (errno == ENOENT) return 0;
    return std::unexpected(base::Error::Os("open", dir, errno));
  }
  const int fd = ::dirfd(stream.get());
  int removed = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    if (!IsTemporaryName(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return std::unexpected(base::Error::Os("remove", dir + "/" + entry->d_name, errno));
    }
  }
  if (errno != 0) return std::unexpected(base::Error::Os("readdirent", dir, errno));
  return removed;
}

}  // namespace korvalin::thumbnails
