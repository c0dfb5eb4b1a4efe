// The catalog snapshot cache and GET /v1/manifest.

#include <malloc.h>
#include <sys/mman.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Result;
using CatalogPtr = std::shared_ptr<const Catalog>;

// How old a snapshot may be while a scan keeps moving the generation.
constexpr auto kScanSnapshotAge = std::chrono::seconds(2);
constexpr auto kSlowBuild = std::chrono::seconds(1);
constexpr std::string_view kCatalogReadFailed = "目录库读取失败";

// Lets go of the resident pages of this process's shared mappings of the file
// at `path` (the catalog's memory map, through which a build read all of it):
// they stay in the page cache, and a later read maps them again.
void DropMappedPages(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // "begin-end perms offset dev inode   path"
    if (!line.ends_with(path) || line.size() <= path.size() ||
        line[line.size() - path.size() - 1] != ' ') {
      continue;
    }
    uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3 ||
        perms[3] != 's') {
      continue;
    }
    // Advice only: at worst the pages stay until the kernel wants them.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
}

std::optional<uint64_t> ParseGeneration(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void SetSnapshotHeaders(httpx::ResponseWriter& w, const Catalog& catalog,
                        std::string_view identity) {
  w.Headers().Set("X-Korvalin-Generation", std::to_string(catalog.generation));
  w.Headers().Set("X-Korvalin-Scope", identity);
}

void WriteUnchanged(httpx::ResponseWriter& w, const Catalog& catalog, std::string_view identity) {
  base::JSONWriter json;
  // The generation is a string here, as phones parse it.
  json.BeginObject()
      .Field("unchanged", true)
      .Field("generation", std::to_string(catalog.generation))
      .Field("generatedAt", catalog.generated_at)
      .Field("scope", identity)
      .EndObject();
  EncodeJSON(w, json);
}

bool MatchesRequest(const httpx::Request& r, const Catalog& catalog, std::string_view identity) {
  std::optional<uint64_t> since = ParseGeneration(r.Query().Get("since"));
  return since && *since == catalog.generation && r.Query().Has("scope") &&
         r.Query().Get("scope") == identity;
}

}  // namespace

bool ServerImpl::ScanActive() const { return maintenance_->ScanActive(); }

Result<CatalogPtr> ServerImpl::ReadSnapshot() {
  // Nothing committed since the snapshot was read: it is current, and
  // neither SQLite nor the scan's state need be asked.
  if (CatalogPtr current = CurrentSnapshotNoWait()) return current;
  return SnapshotWithin(ScanActive() ? std::chrono::nanoseconds(kScanSnapshotAge)
                                     : std::chrono::nanoseconds::zero());
}

Result<CatalogPtr> ServerImpl::SnapshotWithin(std::chrono::nanoseconds max_age) {
  // Taken before the generation is read: if the catalog still shows this
  // stamp later, nothing was committed after the generation below.
  const std::optional<state::CommitStamp> stamp = probe_.Read();
  uint64_t generation = TRY_WRAP(store_->ReadGeneration(), "serve: 读取 generation 失败");
  CatalogPtr cached;
  std::chrono::steady_clock::time_point cached_at;
  bool stamped = false;
  {
    std::shared_lock lock(snapshot_mu_);
    cached = cached_;
    cached_at = cached_at_;
    stamped = current_stamp_ == stamp;
  }
  if (cached && cached->generation == generation) {
    if (stamp && !stamped) {
      {
        std::unique_lock lock(snapshot_mu_);
        if (cached_ == cached) current_stamp_ = stamp;
      }
      ForgetSnapshotSlots();
    }
    return cached;
  }
  if (cached && max_age > std::chrono::nanoseconds::zero() &&
      clock_.Steady() - cached_at < max_age) {
    return cached;
  }
  return BuildSnapshot(generation, cached);
}

CatalogPtr ServerImpl::CurrentSnapshotNoWait() const {
  const std::optional<state::CommitStamp> stamp = probe_.Read();
  if (!stamp) return nullptr;
  std::shared_lock lock(snapshot_mu_);
  if (!cached_ || current_stamp_ != stamp) return nullptr;
  return cached_;
}

ServerImpl::SnapshotLease ServerImpl::LeaseCurrentSnapshot() const {
  const std::optional<state::CommitStamp> stamp = probe_.Read();
  if (!stamp) return {};
  // Threads take slots in turn: the few I/O threads each have their own.
  static std::atomic<size_t> next_slot{0};
  thread_local const size_t slot_index =
      next_slot.fetch_add(1, std::memory_order_relaxed) % kSnapshotSlots;
  SnapshotSlot& slot = snapshot_slots_[slot_index];
  std::unique_lock lock(slot.mu);
  if (!slot.catalog || slot.stamp != stamp) {
    std::shared_lock shared(snapshot_mu_);
    slot.catalog = cached_;
    slot.stamp = current_stamp_;
  }
  if (!slot.catalog || slot.stamp != stamp) return {};
  return SnapshotLease(std::move(lock), slot.catalog.get());
}

void ServerImpl::ForgetSnapshotSlots() {
  // A slot filled before the change is emptied here; one filled after it
  // holds the new snapshot already.
  for (SnapshotSlot& slot : snapshot_slots_) {
    std::shared_ptr<const Catalog> old;
    {
      std::lock_guard lock(slot.mu);
      old = std::move(slot.catalog);
      slot.stamp.reset();
    }
  }
}

// `seen` is the snapshot the caller found stale: any other one published
// while this call waited for the build lock is newer, and is taken instead of
// building again.
Result<CatalogPtr> ServerImpl::BuildSnapshot(uint64_t target, const CatalogPtr& seen,
                                             const std::function<void()>& locked,
                                             const base::CancelToken& stop) {
  std::unique_lock build(build_mu_);
  if (locked) locked();
  {
    std::shared_lock lock(snapshot_mu_);
    if (cached_ && cached_ != seen) return cached_;
  }
  if (auto generation = store_->ReadGeneration()) target = *generation;
  const auto started = clock_.Steady();
  // Before the read: the snapshot holds at least what this stamp covers.
  const std::optional<state::CommitStamp> stamp = probe_.Read();
  CatalogBuilder builder(device_id_, stop, base::PathDir(store_path_));
  if (auto read = snapshot_store_->VisitCatalogSnapshot(builder); !read) {
    // The builder's own failure (an asset that cannot be encoded) is not a
    // read failure and keeps its words.
    if (builder.Failed()) return std::unexpected(read.error());
    return std::unexpected(base::Error::Wrap(read.error(), "serve: 读取目录快照失败"));
  }
  CatalogPtr built = TRY(builder.Finish());
  {
    std::unique_lock lock(snapshot_mu_);
    cached_ = built;
    cached_at_ = clock_.Steady();
    current_stamp_ = stamp;
  }
  ForgetSnapshotSlots();
  snapshot_builds_.fetch_add(1, std::memory_order_relaxed);
  const auto took = clock_.Steady() - started;
  build.unlock();
  if (took >= kSlowBuild) {
    base::Logf("[COMPANION-INDEX] snapshot build target={} ms={}", target,
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  // The build's garbage and, soon, the old snapshot go back to the system
  // rather than staying as heap the next build may not reuse; so do the
  // pages of the catalog file the build read through its memory map.
  ::malloc_trim(0);
  DropMappedPages(store_path_);
  return built;
}

CatalogPtr ServerImpl::UnchangedSnapshot(const httpx::Request& r, std::string_view identity) {
  std::optional<uint64_t> since = ParseGeneration(r.Query().Get("since"));
  if (!since || !r.Query().Has("scope") || r.Query().Get("scope") != identity) return nullptr;
  auto generation = store_->ReadGeneration();
  if (!generation || *generation != *since) return nullptr;
  std::shared_lock lock(snapshot_mu_);
  if (!cached_ || cached_->generation != *since) return nullptr;
  return cached_;
}

void ServerImpl::HandleManifest(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string identity = ScopeIdentityForRequest(r, AllowedRoots());
  if (CatalogPtr unchanged = UnchangedSnapshot(r, identity)) {
    SetSnapshotHeaders(w, *unchanged, identity);
    WriteUnchanged(w, *unchanged, identity);
    return;
  }
  auto catalog = ReadSnapshot();
  if (!catalog) {
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  SetSnapshotHeaders(w, **catalog, identity);
  if (MatchesRequest(r, **catalog, identity)) {
    WriteUnchanged(w, **catalog, identity);
    return;
  }
  std::string_view body = (*catalog)->manifest_json;
  std::string filtered;
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    auto out =
        FilterManifest(**catalog, scope->resolved_roots, scope->system_photos, AllowedRoots());
    if (!out) {
      httpx::WriteError(w, kCatalogReadFailed, 500);
      return;
    }
    filtered = std::move(*out);
    body = filtered;
  }
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // The client gone: the connection notices, and there is no other answer.
  (void)w.Write(body);
  (*catalog)->manifest_bytes.Unmap((*catalog)->manifest_json);
}

}  // namespace korvalin::serve
