#pragma once

// Progress of one scan run and the files and log lines it leaves at its end.
// Private to the pipeline component.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/state/records.h"

namespace korvalin::pipeline {

// Where the reporter's records go: the store's scan status in a run.
using StatusWriter = std::function<base::Result<void>(const state::ScanStatus&)>;

// ScanReporter owns a run's progress and writes the scan status record. One
// per run, shared by the run's tasks and its heartbeat; thread-safe. Records
// reach the writer in the order their snapshots were taken, so a heartbeat
// that started before the end can never overwrite the final record.
class ScanReporter {
 public:
  ScanReporter(StatusWriter writer, const base::Clock& clock);
  ~ScanReporter();
  ScanReporter(const ScanReporter&) = delete;
  ScanReporter& operator=(const ScanReporter&) = delete;

  // Texts and per-root list copied into every record; writes nothing.
  void SetStatusMeta(std::string batch, std::string current_root,
                     std::vector<state::ScanRootProgress> roots);
  void Begin(std::string_view phase, int64_t total);
  void Advance();
  void Done();
  void Cancelled();
  void Fail(const base::Error& err);
  // Writes the record; an unforced flush within 500 ms of the last write, or
  // while another flush is writing, writes nothing. A failed write is
  // dropped.
  void Flush(bool forced);
  void Heartbeat() { Flush(false); }

  // Calls Heartbeat every 2 s on a thread of its own until StopHeartbeat;
  // stopping twice is harmless.
  void StartHeartbeat();
  void StopHeartbeat();

 private:
  // The record as the fields stand; mu_ held.
  state::ScanStatus SnapshotLocked(std::chrono::system_clock::time_point now) const;

  StatusWriter writer_;
  const base::Clock& clock_;

  // Serialises snapshot-and-write pairs; taken before mu_.
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::chrono::system_clock::time_point started_at_;  // guarded by mu_
  std::string phase_;                                 // guarded by mu_
  std::atomic<int64_t> processed_{0};                 // set under mu_, advanced without
  // Steady-clock count before which no unforced flush is due (the last
  // write's time plus kFlushInterval; the lowest value until the first
  // write). Stored under mu_, read without it by Advance.
  std::atomic<int64_t> quiet_until_{std::numeric_limits<int64_t>::min()};
  int64_t total_ = 0;                           // guarded by mu_
  bool finished_ = false;                       // guarded by mu_
  std::string failure_;                         // guarded by mu_
  std::string batch_;                           // guarded by mu_
  std::string current_root_;                    // guarded by mu_
  std::vector<state::ScanRootProgress> roots_;  // guarded by mu_

  std::mutex heartbeat_mu_;
  std::condition_variable heartbeat_cv_;
  bool heartbeat_stop_ = false;  // guarded by heartbeat_mu_
  std::thread heartbeat_;
};

// Writes `manifest` as <out_dir>/manifest.json (two-blank indent, one final
// line feed), replacing the previous file in one rename; its assets encoded
// on `threads` threads.
base::Result<void> WriteManifest(const std::string& out_dir, const manifest::Manifest& manifest,
                                 int threads = 1);
// The same with the assets of `assets` in place of manifest.assets.
base::Result<void> WriteManifest(const std::string& out_dir, const manifest::Manifest& manifest,
                                 const manifest::AssetSource& assets, int threads);

// The named available roots in byte order; the anonymous root is never listed.
std::vector<manifest::RootInfo> ManifestRoots(const std::map<std::string, std::string>& available);

// Which of the manifest's thumbnails the data directory holds, in the order
// of its assets and their members (empty when the manifest lists none).
std::vector<bool> ListedThumbnailsPresent(const std::string& out_dir,
                                          const manifest::Manifest& manifest);
// Log lines on how many assets have thumbnails and why the others have none,
// with `present` from ListedThumbnailsPresent.
void LogThumbnailCoverage(const manifest::Manifest& manifest, const std::vector<bool>& present);

// What LogThumbnailCoverage reports, gathered a few assets at a time.
class ThumbnailCoverage {
 public:
  // Adds `assets`, the next ones of the manifest in its order, with
  // `present` for each of their listed thumbnails in order.
  void Add(std::span<const manifest::Asset* const> assets, const std::vector<bool>& present);
  // Adds what `later` gathered over the assets that follow.
  void Add(ThumbnailCoverage later);
  // The log lines, for a manifest with summary `s`.
  void Log(const manifest::Summary& s) const;

 private:
  int64_t listed_missing_ = 0;
  int64_t no_thumb_no_error_ = 0;
  std::map<std::string, int64_t> reasons_;
  std::vector<std::string> samples_;
};

// One line of at most 160 bytes (then "…") from a thumbnail error.
std::string ShortenThumbError(std::string_view text);

}  // namespace korvalin::pipeline
