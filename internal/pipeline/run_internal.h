#pragma once

// The scan driver's seams for tests and benchmarks, and the process memory
// rules of a run. Private to the pipeline component.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/pipeline/pipeline.h"

namespace korvalin::pipeline {

// Observers of a run's batches and asset tasks. Called from the driver's
// thread (batch_started) and from the asset tasks (task_started, task_ended);
// they may block to hold a task in place.
struct RunHooks {
  std::function<void(int batch, size_t begin, size_t end)> batch_started = {};
  std::function<void(int batch, size_t index)> task_started = {};
  std::function<void(int batch, size_t index)> task_ended = {};
  const base::Clock* clock = nullptr;  // null: the real clock
};

// Run with observers.
base::Result<manifest::Manifest> RunWithHooks(Config config, const RunHooks& hooks);

// The process's soft memory limit in bytes; returns the previous one.
int64_t SetSoftMemoryLimit(int64_t limit);

// Reports the heap after the first batch, every 128th batch, and whenever the
// resident size is above the soft limit; trims the heap (at most once per
// batch) only in the last case. `done` of `total` assets are processed after
// batch `batch`. Returns whether the heap was trimmed.
bool ReleaseScanMemoryAtBatchBoundary(size_t done, size_t total, int batch);

// Root names whose catalog paths a run must not report missing, because
// their roots were not scanned.
class RootPathProtection {
 public:
  explicit RootPathProtection(const std::vector<std::string>& named_roots);
  void AddSkippedRoot(std::string_view name);
  bool Any() const { return anonymous_skipped_ || !skipped_prefixes_.empty(); }
  bool Covers(std::string_view catalog_path) const;

 private:
  std::vector<std::string> named_prefixes_;  // byte order
  std::vector<std::string> skipped_prefixes_;
  bool anonymous_skipped_ = false;
};

}  // namespace korvalin::pipeline
