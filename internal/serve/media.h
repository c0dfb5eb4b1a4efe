#pragma once

// What phones download: a member's thumbnail, its original bytes (Photos
// items exported on demand into a cache of their own) and bounded JPEG
// renditions of stills.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/httpx/httpx.h"
#include "internal/photosystem/photosystem.h"

namespace korvalin::serve {

class ServerImpl;
struct Catalog;

// The content type of an original, by the extension of its last path
// element (any case); "application/octet-stream" for anything unknown.
std::string_view ContentTypeForPath(std::string_view path);

// The Photos tool, found as the daemon finds it, with the 900 s time-out of
// the server's calls; "korvalind-photoskit not found" without one.
base::Result<photosystem::Helper> PhotoskitHelper();

// The originals of system Photos items, exported by the Photos tool the
// first time a phone asks for one and kept as "<file id>.bin" in the cache
// directory. An export goes to a temporary sibling that takes the cache
// name only after the tool succeeded with a non-empty file, so a failed or
// killed export (or daemon) never leaves a partial original to be served
// later. One export per item at a time: concurrent first requests wait for
// it. Thread-safe.
class PhotosOriginals {
 public:
  // `dir` is made (0755) when first needed; `stop` ends exports in progress.
  PhotosOriginals(std::string dir, base::CancelToken stop);

  const std::string& Dir() const { return dir_; }

  // The local file holding the original of a "photosystem/" catalog path:
  // the cached one when it holds at least one byte, else a fresh export.
  base::Result<std::string> Materialize(std::string_view catalog_path);

  // Removes the cached original of the item `local_id` (a failure is
  // ignored); an export of it in progress is thrown away.
  void Remove(std::string_view local_id);

 private:
  // One item's export lock, shared while someone uses it.
  struct Export {
    std::mutex mu;         // held for a whole export
    bool removed = false;  // guarded by PhotosOriginals::mu_
    int users = 0;         // guarded by PhotosOriginals::mu_
  };

  std::shared_ptr<Export> Enter(const std::string& file_id);
  void Leave(const std::string& file_id);
  base::Result<std::string> ExportInto(const photosystem::Helper& helper,
                                       const std::string& local_id, const std::string& file_id,
                                       const std::string& target, Export& entry);
  // Removes what killed exports left behind, once per process start.
  void SweepTemporaries();

  const std::string dir_;
  const base::CancelToken stop_;
  std::once_flag swept_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Export>, std::less<>> exports_;  // guarded by mu_
};

// The right to make an image rendition: one holder in the whole process,
// handed to waiters in the order they asked. Thread-safe.
class RenditionGate {
 public:
  // The process's gate.
  static RenditionGate& Process();

  // Waits as long as it takes for the slot; false, without it, once `token`
  // is cancelled first.
  bool Acquire(const base::CancelToken& token);
  void Release();
  // Requests waiting for the slot now.
  size_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;           // guarded by mu_
  uint64_t next_ticket_ = 0;    // guarded by mu_
  std::deque<uint64_t> queue_;  // waiting tickets in arrival order; guarded by mu_
};

// The download endpoints of one server. Thread-safe; lives as long as its
// server.
class Media {
 public:
  Media(ServerImpl& server, std::string thumbnail_dir, base::CancelToken stop);

  // GET and HEAD /v1/thumbnails/{fileId}[?v=<thumbnail revision>].
  void HandleThumbnail(httpx::ResponseWriter& w, httpx::Request& r);
  // The same on an I/O thread: the same answer when the catalog is known
  // current without SQLite and the file is small; declines (false, nothing
  // written) otherwise.
  bool QuickThumbnail(httpx::ResponseWriter& w, httpx::Request& r);
  // GET and HEAD /v1/originals/{fileId}, with byte ranges.
  void HandleOriginal(httpx::ResponseWriter& w, httpx::Request& r);
  // The same on an I/O thread, the file's bytes following from the
  // connection: the same answer when the catalog is known current without
  // SQLite and the file is on disk; declines (false, nothing written) for
  // anything else, and for several ranges.
  bool QuickOriginal(httpx::ResponseWriter& w, httpx::Request& r);
  // GET and HEAD /v1/renditions/{fileId}?v=<asset revision>&max_edge=<1..4096>.
  void HandleRendition(httpx::ResponseWriter& w, httpx::Request& r);

  PhotosOriginals& photos_originals() { return photos_; }

 private:
  // The thumbnail answer from `catalog`; with `quick`, false (nothing
  // written) where HandleThumbnail would log a miss or send a large file.
  bool ServeThumbnail(httpx::ResponseWriter& w, httpx::Request& r, std::string_view id,
                      const Catalog& catalog, bool quick);

  // The original's answer from `catalog`; with `quick`, false (nothing
  // written) where HandleOriginal would refuse or export the file.
  bool ServeOriginal(httpx::ResponseWriter& w, httpx::Request& r, std::string_view id,
                     const Catalog& catalog, bool quick);

  ServerImpl& server_;
  const std::string thumbnail_dir_;
  const std::string thumbnail_prefix_;          // what a file name is appended to in thumbnail_dir_
  std::atomic<uint64_t> thumb_miss_logged_{0};  // failed thumbnail opens; paces the log
  PhotosOriginals photos_;
};

}  // namespace korvalin::serve
