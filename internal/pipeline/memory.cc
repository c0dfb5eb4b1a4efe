#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "internal/base/log.h"
#include "internal/pipeline/run_internal.h"

namespace korvalin::pipeline {

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr size_t kReleaseAboveBytes = 512 * kMiB;
constexpr int kReleaseEveryBatches = 16;

std::atomic<int64_t> soft_memory_limit{0};  // 0: none

// Resident set size of this process, from /proc; 0 when unknown.
int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0;
  long resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

int64_t SetSoftMemoryLimit(int64_t limit) { return soft_memory_limit.exchange(limit); }

bool ReleaseScanMemoryAtBatchBoundary(size_t done, size_t total, int batch) {
  const struct mallinfo2 info = ::mallinfo2();
  const size_t from_system = info.arena + info.hblkhd;
  const int64_t limit = soft_memory_limit.load();
  const bool over_limit = limit > 0 && ResidentBytes() > limit;
  if (from_system <= kReleaseAboveBytes && batch % kReleaseEveryBatches != 0 && !over_limit) {
    return false;
  }
  const size_t in_use = info.uordblks + info.hblkhd;
  // Trimming walks every arena and unmaps its free pages, which flushes the
  // TLB of every CPU the process runs on: worth it only when the process is
  // over its limit. Below it, free() already hands back the top of the heap
  // and every large block.
  if (over_limit) ::malloc_trim(0);
  base::Logf("扫描：{}/{} 资产已处理，heap={:.0f}MiB sys={:.0f}MiB（归还内存给系统）", done, total,
             static_cast<double>(in_use) / kMiB, static_cast<double>(from_system) / kMiB);
  return over_limit;
}

}  // namespace korvalin::pipeline
