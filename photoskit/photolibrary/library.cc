/*
 * Implements the library calls on top of the asset file reader: fetches parse assets.jsonl on the
 * caller's thread, while image requests, resource writes and deletions hand copies of their input
 * to a detached thread that calls back. An image request is entered in the shared Requests table,
 * waits out its delay or a cancellation, leaves the table and only then delivers. The table is
 * held by shared pointer, so waiting threads can still use it after the Library is destroyed.
 * Deletions work on the files through MoveToRecentlyDeleted, which does its own locking.
 */
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/thumbnails/video.h"
#include "photoskit/photolibrary/photolibrary.h"
#include "photoskit/photolibrary/photolibrary_internal.h"

namespace korvalin::photolibrary {

// Image requests that have not answered yet, shared with the threads that
// answer them.
struct Library::Requests {
  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;                  // guarded by mu: the library is gone
  ImageRequestID next_id = 1;           // guarded by mu
  std::map<ImageRequestID, bool> open;  // guarded by mu: id -> cancelled
};

namespace {

// Runs `work` on a thread of its own; should no thread be had, on this one.
void RunDetached(std::function<void()> work) {
  try {
    // `work` is copied into the thread, not moved, so it is still whole for the catch branch if
    // the thread cannot start. In that branch the caller is held up until the work ends, so
    // callers must not hold a lock that the work takes.
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Falls back to the password database when HOME is unset or empty, and to an empty string when
// that has no entry either.
std::string HomeDirectory() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  std::array<char, 4096> buffer;
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    // pw_dir points into the local buffer; returning it as a std::string copies the text before
    // the buffer goes.
    return found->pw_dir;
  }
  return {};
}

// The resource an image request draws from: for a photo the edited
// full-size rendering first, for a video its full-size file first.
const Resource* PictureResource(const Asset& asset) {
  static constexpr std::array<int, 4> kPhotoOrder = {kResourceFullSizePhoto, kResourcePhoto,
                                                     kResourceAlternatePhoto,
                                                     kResourceAdjustmentBasePhoto};
  static constexpr std::array<int, 4> kVideoOrder = {
      kResourceFullSizeVideo, kResourceVideo, kResourceFullSizePairedVideo, kResourcePairedVideo};
  // Stays empty for audio and unknown media, so the loop does not run and the result is null.
  std::span<const int> order;
  if (asset.media_type == MediaType::kImage) order = kPhotoOrder;
  if (asset.media_type == MediaType::kVideo) order = kVideoOrder;
  // The outer loop goes over types, so preference wins over the order in the asset: a photo
  // listing type 1 before type 5 still yields the type 5 file. The pointer returned points into
  // `asset` and lasts no longer than it.
  for (int type : order) {
    for (const Resource& resource : asset.resources) {
      if (resource.type == type) return &resource;
    }
  }
  return nullptr;
}

// A frame of the video at `source`, as a JPEG in a temporary file that is
// removed with the last copy of the returned image.
base::Result<Image> VideoFrame(const std::string& source, int max_edge) {
  std::string dir = Getenv("TMPDIR");
  if (dir.empty() || dir.front() != '/') dir = "/tmp";
  std::string path = dir + "/korvalin-photos-frame-XXXXXX.jpg";
  // Fills in the X characters of `path` in place; 4 is the length of the ".jpg" suffix. The file
  // now exists and reserves the name, and the descriptor can be closed because the extractor is
  // given the path.
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
  ::close(fd);
  // The pointer is null, but a shared_ptr built with a deleter still runs it when the last copy
  // goes. It is set up before the extraction so that a failed one removes the file as well.
  auto remove =
      std::shared_ptr<const void>(nullptr, [path](const void*) { ::unlink(path.c_str()); });
  TRY(thumbnails::VideoExtractor{}.Extract(source, path, max_edge));
  return Image{.source = path, .max_edge = max_edge, .keep_alive = std::move(remove)};
}

// Answers one image request that was not cancelled.
void Deliver(const Asset& asset, int edge, bool network, const ImageHandler& handler) {
  // The order of the checks decides which answer wins: a render error comes before the cloud
  // check, and that before the search for a resource.
  if (!asset.render_error.empty()) {
    handler(std::nullopt, {.error = base::Error::New(asset.render_error)});
    return;
  }
  if (asset.cloud_only && !network) {
    handler(std::nullopt, {.in_cloud = true});
    return;
  }
  const Resource* resource = PictureResource(asset);
  if (resource == nullptr) {
    handler(std::nullopt, {});
    return;
  }
  // A photo's source is its stored file, which is not opened here.
  Image image{.source = resource->file, .max_edge = edge};
  if (asset.media_type == MediaType::kVideo) {
    auto frame = VideoFrame(resource->file, edge);
    if (!frame) {
      handler(std::nullopt, {.error = frame.error()});
      return;
    }
    image = std::move(*frame);
  }
  if (asset.degraded_first) {
    Image degraded = image;
    // A quarter of the edge but at least 1: 100 gives 25, and 3 gives 1 instead of 0. The copy
    // shares keep_alive, so a video frame's file outlasts whichever of the two images is dropped
    // first.
    degraded.max_edge = std::max(1, edge / 4);
    handler(std::move(degraded), {.degraded = true});
  }
  handler(std::move(image), {});
}

// Copies `from` to a new file `to` that appears whole or not at all.
std::optional<base::Error> CopyToNewFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Error::Os("open", from, errno);
  // The temporary file is a sibling of `to`, which lets a rename put it in place without copying
  // again.
  auto temp = base::CreateTempSibling(to, 0644);
  if (!temp) {
    ::close(in);
    return temp.error();
  }
  std::optional<base::Error> failed;
  char buffer[1 << 16];
  while (!failed) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = base::Error::Os("read", from, errno);
    if (n <= 0) break;
    // Writes may be partial, so `done` advances until the whole block of n bytes is out.
    for (ssize_t done = 0; done < n && !failed;) {
      const ssize_t w = ::write(temp->fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failed = base::Error::Os("write", temp->path, errno);
      if (w > 0) done += w;
    }
  }
  ::close(in);
  // Synced before the rename, so the final name is not given to data that has yet to reach the
  // disk.
  if (!failed && ::fsync(temp->fd) != 0) failed = base::Error::Os("sync", temp->path, errno);
  if (::close(temp->fd) != 0 && !failed) failed = base::Error::Os("close", temp->path, errno);
  if (!failed) {
    // Fails when `to` already exists, which leaves that file as it was; the temporary file is then
    // removed below, as after any other failure.
    if (auto placed = base::RenameNoReplace(temp->path, to); !placed) failed = placed.error();
  }
  if (failed) ::unlink(temp->path.c_str());
  return failed;
}

}  // namespace

Library::Library(std::string directory)
    : directory_(std::move(directory)), requests_(std::make_shared<Requests>()) {}

// Wakes the waiting threads but does not join them. They see `closed` and end without calling
// their handlers, while a request already past its wait still delivers.
Library::~Library() {
  std::lock_guard lock(requests_->mu);
  requests_->closed = true;
  requests_->changed.notify_all();
}

std::string Library::DefaultDirectory() {
  // Taken as it stands, even when relative, whereas a relative XDG_DATA_HOME is passed over for
  // the home directory.
  if (std::string dir = Getenv("KORVALIN_PHOTOS_LIBRARY"); !dir.empty()) return dir;
  std::string data = Getenv("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') data = base::PathJoin(HomeDirectory(), ".local/share");
  return base::PathJoin(data, "KorvalinPhotos");
}

AuthorizationStatus Library::ReadWriteAuthorizationStatus() const {
  auto text = base::ReadFile(base::PathJoin(directory_, std::string(internal::kAuthorizationFile)));
  if (!text) return AuthorizationStatus::kNotDetermined;
  const std::string_view digit = base::TrimSpace(*text);
  // Exactly one digit must remain after trimming, which keeps the cast below within the enum: "3"
  // with a line feed gives kAuthorized, while "7" and "12" give kNotDetermined.
  if (digit.size() != 1 || digit[0] < '0' || digit[0] > '4') {
    return AuthorizationStatus::kNotDetermined;
  }
  return static_cast<AuthorizationStatus>(digit[0] - '0');
}

base::Result<std::vector<Asset>> Library::FetchAssets() const {
  std::vector<internal::AssetLine> lines = TRY(internal::ReadAssetLines(directory_));
  std::vector<Asset> assets;
  for (internal::AssetLine& line : lines) {
    if (!line.asset.hidden) assets.push_back(std::move(line.asset));
  }
  // With dates 20, none and 10 the result is none, 10, 20. The sort must be stable for assets with
  // equal or absent dates to keep the file's order.
  std::stable_sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) {
    return a.creation_date < b.creation_date;  // an absent date sorts first
  });
  return assets;
}

base::Result<std::vector<Asset>> Library::FetchAssets(
    const std::vector<std::string>& identifiers) const {
  // The views point into `identifiers`, which outlives this set.
  const std::set<std::string_view> wanted(identifiers.begin(), identifiers.end());
  std::vector<internal::AssetLine> lines = TRY(internal::ReadAssetLines(directory_));
  std::vector<Asset> assets;
  for (internal::AssetLine& line : lines) {
    if (wanted.contains(line.asset.local_identifier)) assets.push_back(std::move(line.asset));
  }
  return assets;
}

ImageRequestID Library::RequestImage(const Asset& asset, int target_edge,
                                     bool network_access_allowed, ImageHandler handler) {
  ImageRequestID id;
  {
    // Entered before the thread starts, so the thread finds its id and a cancellation can reach it
    // at once. The lock must end before RunDetached, whose fallback runs the work on this thread
    // and would lock the same mutex again.
    std::lock_guard lock(requests_->mu);
    id = requests_->next_id++;
    requests_->open.emplace(id, false);
  }
  const int edge = std::max(1, target_edge);
  RunDetached([requests = requests_, id, asset, edge, network_access_allowed,
               handler = std::move(handler)] {
    // The delay counts from when the work starts running, not from the call.
    const auto due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(asset.render_delay_ms);
    bool cancelled;
    {
      std::unique_lock lock(requests->mu);
      // The condition variable is shared by all requests, so the predicate is tested again on each
      // wake-up and a change to another request does not end this wait. A request cancelled before
      // the wait began passes straight through.
      requests->changed.wait_until(lock, due,
                                   [&] { return requests->closed || requests->open.at(id); });
      cancelled = requests->open.at(id);
      // Removed under the lock before answering: from here on a cancellation finds no entry and
      // cannot alter the answer.
      requests->open.erase(id);
      // Checked before `cancelled`, so a request that was cancelled also stays silent once the
      // library is gone.
      if (requests->closed) return;
    }
    if (cancelled) {
      handler(std::nullopt, {.cancelled = true});
      return;
    }
    // Runs without the mutex, so a handler may itself request or cancel images.
    Deliver(asset, edge, network_access_allowed, handler);
  });
  return id;
}

void Library::CancelImageRequest(ImageRequestID id) {
  std::lock_guard lock(requests_->mu);
  auto it = requests_->open.find(id);
  // An id that has answered or was never given out is ignored.
  if (it == requests_->open.end()) return;
  it->second = true;
  // Wakes all waiters, since a single wake-up might go to a thread waiting on a different request.
  requests_->changed.notify_all();
}

void Library::WriteResourceData(const Asset& asset, const Resource& resource,
                                const std::string& path, bool network_access_allowed,
                                WriteCompletion completion) {
  // Captures copies only, so the asset, the resource and the library may all go before the copy
  // ends.
  RunDetached([cloud_only = asset.cloud_only, from = resource.file, to = path,
               network_access_allowed, completion = std::move(completion)] {
    if (cloud_only && !network_access_allowed) {
      completion(base::Error::New("network access required"));
      return;
    }
    completion(CopyToNewFile(from, to));
  });
}

void Library::PerformDeletion(const std::vector<Asset>& assets, ChangeCompletion completion) {
  // The policies come from the assets passed in, not from a fresh read of the file, and are
  // gathered before the thread starts. One denied asset outweighs any number of silent ones.
  bool deny = false;
  bool silent = false;
  std::vector<std::string> identifiers;
  for (const Asset& asset : assets) {
    deny = deny || asset.delete_policy == DeletePolicy::kDeny;
    silent = silent || asset.delete_policy == DeletePolicy::kSilent;
    identifiers.push_back(asset.local_identifier);
  }
  RunDetached([directory = directory_, identifiers = std::move(identifiers), deny, silent,
               completion = std::move(completion)] {
    if (deny) {
      completion(false, base::Error::New("deletion denied"));
      return;
    }
    if (silent) return;
    // The number of lines moved is not looked at: identifiers that no longer have a line still
    // complete with success.
    auto moved = internal::MoveToRecentlyDeleted(directory, identifiers);
    if (!moved) {
      completion(false, moved.error());
      return;
    }
    completion(true, std::nullopt);
  });
}

}  // namespace korvalin::photolibrary
