// The cache of Photos originals: one export per item at a time, each into a
// temporary sibling that takes the cache name only once it is whole.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/serve/media.h"

namespace korvalin::serve {
namespace {

constexpr std::string_view kCacheSuffix = ".bin";

// Whether a file of at least one byte is at `path`.
bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The names CreateTempSibling gives: ".<name>.<random>.tmp".
bool TemporaryName(std::string_view name) {
  return name.starts_with('.') && name.ends_with(".tmp");
}

}  // namespace

PhotosOriginals::PhotosOriginals(std::string dir, base::CancelToken stop)
    : dir_(std::move(dir)), stop_(std::move(stop)) {}

base::Result<std::string> PhotosOriginals::Materialize(std::string_view catalog_path) {
  std::optional<std::string> local_id = photosystem::LocalIDFromPath(catalog_path);
  if (!local_id) return base::Fail("invalid photosystem path");
  const photosystem::Helper helper = TRY(PhotoskitHelper());
  TRY(base::MkdirAll(dir_, 0755));
  std::call_once(swept_, [this] { SweepTemporaries(); });

  const std::string file_id = photosystem::FileID(*local_id);
  const std::string target = base::PathJoin(dir_, file_id + std::string(kCacheSuffix));
  if (NonEmptyFile(target)) return target;

  std::shared_ptr<Export> entry = Enter(file_id);
  base::Result<std::string> exported = [&]() -> base::Result<std::string> {
    std::lock_guard lock(entry->mu);
    // Whoever held the lock before may have exported it meanwhile.
    if (NonEmptyFile(target)) return target;
    return ExportInto(helper, *local_id, file_id, target, *entry);
  }();
  Leave(file_id);
  return exported;
}

base::Result<std::string> PhotosOriginals::ExportInto(const photosystem::Helper& helper,
                                                      const std::string& local_id,
                                                      const std::string& file_id,
                                                      const std::string& target, Export& entry) {
  // An empty file left by an older daemon is no original.
  ::unlink(target.c_str());
  base::TempFile temp = TRY(base::CreateTempSibling(target, 0644));
  ::close(temp.fd);
  if (auto written = helper.ExportOriginal(stop_, local_id, temp.path); !written) {
    ::unlink(temp.path.c_str());
    return std::unexpected(written.error());
  }
  std::lock_guard lock(mu_);
  if (entry.removed) {
    // The item was deleted while its original was on its way.
    ::unlink(temp.path.c_str());
    return base::Failf("photosystem original {}: item deleted", file_id);
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.path.c_str());
    return std::unexpected(base::Error::Os("rename", temp.path + " " + target, err));
  }
  return target;
}

void PhotosOriginals::Remove(std::string_view local_id) {
  const std::string file_id = photosystem::FileID(local_id);
  std::lock_guard lock(mu_);
  if (auto it = exports_.find(file_id); it != exports_.end()) it->second->removed = true;
  // A cached original that is not there is what we want.
  ::unlink(base::PathJoin(dir_, file_id + std::string(kCacheSuffix)).c_str());
}

std::shared_ptr<PhotosOriginals::Export> PhotosOriginals::Enter(const std::string& file_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Export>& entry = exports_[file_id];
  if (!entry) entry = std::make_shared<Export>();
  ++entry->users;
  return entry;
}

void PhotosOriginals::Leave(const std::string& file_id) {
  std::lock_guard lock(mu_);
  auto it = exports_.find(file_id);
  if (it != exports_.end() && --it->second->users == 0) exports_.erase(it);
}

void PhotosOriginals::SweepTemporaries() {
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!TemporaryName(entry->d_name)) continue;
    // Only a killed export leaves one; nothing else writes here.
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace korvalin::serve
