#include "internal/pipeline/reporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/pipeline/tables.h"

namespace korvalin::pipeline {

namespace {

constexpr auto kFlushInterval = std::chrono::milliseconds(500);
constexpr auto kHeartbeatInterval = std::chrono::seconds(2);
constexpr size_t kMaxCoverageSamples = 12;
constexpr size_t kMaxCoverageReasons = 8;
constexpr size_t kMaxThumbErrorBytes = 160;

}  // namespace

ScanReporter::ScanReporter(StatusWriter writer, const base::Clock& clock)
    : writer_(std::move(writer)), clock_(clock), started_at_(clock.Now()) {}

ScanReporter::~ScanReporter() { StopHeartbeat(); }

void ScanReporter::SetStatusMeta(std::string batch, std::string current_root,
                                 std::vector<state::ScanRootProgress> roots) {
  std::lock_guard lock(mu_);
  batch_ = std::move(batch);
  current_root_ = std::move(current_root);
  roots_ = std::move(roots);
}

void ScanReporter::Begin(std::string_view phase, int64_t total) {
  {
    std::lock_guard lock(mu_);
    phase_ = phase;
    total_ = total;
    processed_.store(0, std::memory_order_relaxed);
  }
  Flush(true);
}

void ScanReporter::Advance() {
  const auto steady = clock_.Steady();
  processed_.fetch_add(1, std::memory_order_relaxed);
  // Most steps are not due a write, and the four tasks of a batch take them
  // by the hundred thousand: settled without a lock. A step that reads a
  // stale time only asks Flush, which decides under the lock.
  if (steady.time_since_epoch().count() < quiet_until_.load(std::memory_order_relaxed)) return;
  Flush(false);
}

void ScanReporter::Done() {
  {
    std::lock_guard lock(mu_);
    phase_ = "done";
    processed_.store(total_, std::memory_order_relaxed);
    finished_ = true;
  }
  Flush(true);
}

void ScanReporter::Cancelled() {
  {
    std::lock_guard lock(mu_);
    phase_ = "done";
    failure_ = "cancelled";
    finished_ = true;
  }
  Flush(true);
}

void ScanReporter::Fail(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    phase_ = "failed";
    failure_ = err.Message();
    finished_ = true;
  }
  Flush(true);
}

void ScanReporter::Flush(bool forced) {
  const auto now = clock_.Now();
  const auto steady = clock_.Steady();
  auto due = [&] {
    return forced ||
           steady.time_since_epoch().count() >= quiet_until_.load(std::memory_order_relaxed);
  };
  // Cheap early exit for the many unforced calls of a fast phase.
  if (!due()) return;
  // An unforced flush while another one writes is left out rather than
  // queued: the asset tasks must not wait behind the catalog's writes for
  // a progress record the next flush makes anyway.
  std::unique_lock write_lock(write_mu_, std::defer_lock);
  if (forced) {
    write_lock.lock();
  } else if (!write_lock.try_lock()) {
    return;
  }
  state::ScanStatus record;
  {
    std::lock_guard lock(mu_);
    if (!due()) return;
    quiet_until_.store((steady + kFlushInterval).time_since_epoch().count(),
                       std::memory_order_relaxed);
    record = SnapshotLocked(now);
  }
  // Still under write_mu_: no later snapshot can be written before this one.
  (void)writer_(record);
}

state::ScanStatus ScanReporter::SnapshotLocked(std::chrono::system_clock::time_point now) const {
  state::ScanStatus status;
  status.phase = phase_;
  status.processed = processed_.load(std::memory_order_relaxed);
  status.total = total_;
  status.started_at = base::UnixSeconds(started_at_);
  status.updated_at = base::UnixSeconds(now);
  status.done = finished_;
  status.error = failure_;
  status.current_root = current_root_;
  status.batch = batch_;
  status.roots = roots_;
  for (state::ScanRootProgress& root : status.roots) {
    if (root.name == current_root_ && root.state == "running") {
      root.processed = status.processed;
      root.total = total_;
    }
  }
  return status;
}

void ScanReporter::StartHeartbeat() {
  std::lock_guard lock(heartbeat_mu_);
  if (heartbeat_.joinable() || heartbeat_stop_) return;
  heartbeat_ = std::thread([this] {
    std::unique_lock lock(heartbeat_mu_);
    while (!heartbeat_cv_.wait_for(lock, kHeartbeatInterval, [this] { return heartbeat_stop_; })) {
      lock.unlock();
      Heartbeat();
      lock.lock();
    }
  });
}

void ScanReporter::StopHeartbeat() {
  std::thread heartbeat;
  {
    std::lock_guard lock(heartbeat_mu_);
    heartbeat_stop_ = true;
    heartbeat = std::move(heartbeat_);
  }
  heartbeat_cv_.notify_all();
  if (heartbeat.joinable()) heartbeat.join();
}

base::Result<void> WriteManifest(const std::string& out_dir, const manifest::Manifest& manifest,
                                 int threads) {
  const manifest::AssetSource own{
      .count = manifest.assets.size(),
      .fill = [&manifest](size_t begin, size_t end, std::vector<manifest::Asset>&,
                          std::vector<const manifest::Asset*>& out) -> base::Result<void> {
        for (size_t i = begin; i < end; ++i) out.push_back(&manifest.assets[i]);
        return {};
      }};
  return WriteManifest(out_dir, manifest, own, threads);
}

base::Result<void> WriteManifest(const std::string& out_dir, const manifest::Manifest& manifest,
                                 const manifest::AssetSource& assets, int threads) {
  TRY(base::MkdirAll(out_dir, 0755));
  // A unique temporary sibling, renamed into place: two processes may write
  // into one data directory, and readers never see a partial manifest. The
  // document goes out as it is encoded: a large library's is hundreds of
  // megabytes, and holding it whole would double the scan's memory.
  // An unchanged rescan makes the same bytes: they are compared with the
  // file as they come and the file is left alone when they match.
  TRY(base::WriteFileAtomicIfChangedFrom(
      base::PathJoin(out_dir, "manifest.json"),
      [&manifest, &assets, threads](const base::ByteSink& write) -> base::Result<void> {
        TRY(manifest::EncodeManifestTo(manifest, assets, /*indent=*/true, write, threads));
        return write("\n");
      },
      0666));
  return {};
}

std::vector<manifest::RootInfo> ManifestRoots(const std::map<std::string, std::string>& available) {
  std::vector<manifest::RootInfo> roots;
  for (const auto& [name, dir] : available) {  // std::map: byte order
    if (name.empty()) continue;
    roots.push_back({.name = name, .path = dir});
  }
  return roots;
}

std::string ShortenThumbError(std::string_view text) {
  std::string out(base::TrimSpace(text));
  std::replace(out.begin(), out.end(), '\n', ' ');
  if (out.size() > kMaxThumbErrorBytes) {
    out.resize(kMaxThumbErrorBytes);
    out += "…";
  }
  return out;
}

std::vector<bool> ListedThumbnailsPresent(const std::string& out_dir,
                                          const manifest::Manifest& manifest) {
  const manifest::Summary& s = manifest.summary;
  if (s.thumbnails == 0 && s.no_thumbnail == 0) return {};
  // Every listed thumbnail is looked for in one listing of the directory
  // rather than by a status read each.
  std::vector<std::string_view> listed;
  for (const manifest::Asset& asset : manifest.assets) {
    for (const manifest::Member& m : asset.members) {
      if (!m.thumbnail.empty()) listed.push_back(m.thumbnail);
    }
  }
  return ThumbnailsPresent(out_dir, listed);
}

void ThumbnailCoverage::Add(std::span<const manifest::Asset* const> assets,
                            const std::vector<bool>& present) {
  size_t next_listed = 0;
  auto sample = [this](std::string line) {
    if (samples_.size() < kMaxCoverageSamples) samples_.push_back(std::move(line));
  };
  for (const manifest::Asset* asset : assets) {
    bool has_thumb = false;
    bool has_error = false;
    for (const manifest::Member& m : asset->members) {
      if (!m.thumbnail.empty()) {
        has_thumb = true;
        if (!present[next_listed++]) {
          ++listed_missing_;
          sample(fmt::format("listedMissing key={} fileId={} rel={}", asset->key, m.file_id,
                             m.thumbnail));
        }
      }
      if (!base::TrimSpace(m.thumb_error).empty()) {
        has_error = true;
        std::string reason = ShortenThumbError(m.thumb_error);
        ++reasons_[reason];
        if (m.thumbnail.empty()) {
          sample(fmt::format("thumbError key={} fileId={} err={}", asset->key, m.file_id, reason));
        }
      }
    }
    if (!has_thumb && !has_error) {
      ++no_thumb_no_error_;
      sample(fmt::format("noThumbNoError key={} kind={}", asset->key, asset->kind));
    }
  }
}

void ThumbnailCoverage::Add(ThumbnailCoverage later) {
  listed_missing_ += later.listed_missing_;
  no_thumb_no_error_ += later.no_thumb_no_error_;
  for (auto& [reason, count] : later.reasons_) reasons_[reason] += count;
  for (std::string& line : later.samples_) {
    if (samples_.size() == kMaxCoverageSamples) break;
    samples_.push_back(std::move(line));
  }
}

void ThumbnailCoverage::Log(const manifest::Summary& s) const {
  base::Logf(
      "[THUMB-COVER] total={} images={} videos={} withThumb={} noThumb={} missingListed={} "
      "new={}",
      s.total, s.images, s.videos, s.thumbnails, s.no_thumbnail, s.missing, s.new_files);
  if (s.thumbnails == 0 && s.no_thumbnail == 0) return;
  if (listed_missing_ > 0) {
    base::Logf(
        "[THUMB-COVER] catalogListedButFileMissing={}（手机拉 /v1/thumbnails 会 "
        "404，灰图但可能仍能开原图）",
        listed_missing_);
  }
  if (no_thumb_no_error_ > 0) {
    base::Logf(
        "[THUMB-COVER] noThumbWithoutError={}（无 thumbnail、也无 "
        "thumbError；常见于复用空封面或未跑出图阶段）",
        no_thumb_no_error_);
  }
  if (!reasons_.empty()) {
    std::vector<std::pair<std::string, int64_t>> sorted(reasons_.begin(), reasons_.end());
    // Highest count first; std::map already gave byte order for ties.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string joined;
    for (size_t i = 0; i < sorted.size() && i < kMaxCoverageReasons; ++i) {
      if (i > 0) joined += "; ";
      joined += fmt::format("{}×{}", sorted[i].first, sorted[i].second);
    }
    base::Logf("[THUMB-COVER] thumbErrorReasons={}", joined);
  }
  for (const std::string& line : samples_) base::Logf("[THUMB-COVER] sample {}", line);
}

void LogThumbnailCoverage(const manifest::Manifest& manifest, const std::vector<bool>& present) {
  ThumbnailCoverage coverage;
  const manifest::Summary& s = manifest.summary;
  if (s.thumbnails != 0 || s.no_thumbnail != 0) {
    std::vector<const manifest::Asset*> assets;
    assets.reserve(manifest.assets.size());
    for (const manifest::Asset& asset : manifest.assets) assets.push_back(&asset);
    coverage.Add(assets, present);
  }
  coverage.Log(s);
}

}  // namespace korvalin::pipeline
