// The scan lock: one scan at a time per data directory, across processes.

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/pipeline/pipeline.h"

namespace korvalin::pipeline {
namespace {

// The scan lock's file, beside state.db.
constexpr std::string_view kScanLockName = "scan.lock";

}  // namespace

base::Result<ScanLock> ScanLock::Acquire(const std::string& state_path) {
  const std::string dir = base::PathDir(state_path);
  TRY(base::MkdirAll(dir, 0755));
  const std::string path = base::PathJoin(dir, kScanLockName);
  // Close-on-exec: a child program (ffmpeg) must not keep the lock alive
  // after the scan ends.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(base::Error::Os("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(base::Error::Os("flock", path, errno));
    return std::unexpected(base::Error::WithCause(
        fmt::format("{} {}，请等它结束后再试", ErrScanRunning.Message(), base::Quote(dir)),
        ErrScanRunning));
  }
  return ScanLock(std::move(fd), dir);
}

}  // namespace korvalin::pipeline
