#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "internal/base/log.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/run_internal.h"

namespace korvalin::pipeline {

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kReleaseEveryBatches = 128;

std::atomic<int64_t> soft_memory_limit{0};  // 0: none

// Resident and writable data sizes of this process in bytes, from /proc;
// both 0 when unknown.
struct Statm {
  int64_t resident = 0;
  int64_t data = 0;
};

Statm ReadStatm() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return {};
  long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  const int read =
      std::fscanf(f, "%ld %ld %ld %ld %ld %ld", &size, &resident, &shared, &text, &lib, &data);
  std::fclose(f);
  if (read != 6) return {};
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  return {.resident = resident * page, .data = data * page};
}

}  // namespace

int64_t SetSoftMemoryLimit(int64_t limit) { return soft_memory_limit.exchange(limit); }

void ReturnLargeBlocksWhenFreed() {
  // A fixed threshold also stops glibc from raising it (up to 32 MiB) each
  // time a mapped block is freed, which would put the next phase's lists
  // back in the heap.
  constexpr int kMappedFrom = 1 << 20;
  // Refused only for a value out of range, which this is not.
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
}

bool ReleaseScanMemoryAtBatchBoundary(size_t done, size_t total, int batch) {
  const int64_t limit = soft_memory_limit.load();
  const bool over_limit = limit > 0 && ReadStatm().resident > limit;
  // The allocator's own count walks every free block of every arena, which
  // after a few hundred thousand assets costs about a millisecond while the
  // other threads wait for the next batch: it is taken only for the lines
  // this writes, not to decide whether to write one.
  if (batch % kReleaseEveryBatches != 0 && !over_limit) return false;
  const struct mallinfo2 info = ::mallinfo2();
  const size_t from_system = info.arena + info.hblkhd;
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
