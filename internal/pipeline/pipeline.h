#pragma once

// The scan pipeline: one scan run from the authorised roots to the catalog.
// A run walks the roots, keeps file identities across rescans, builds every
// logical asset (capture time, camera, content kind, digests, thumbnails,
// covers, fingerprints, reusing what is unchanged), writes the assets several
// per transaction (each raising the generation as a write of its own would),
// keeps the scan status record current and writes manifest.json.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/capturetime/capturetime.h"
#include "internal/face/engine.h"
#include "internal/manifest/manifest.h"
#include "internal/state/records.h"
#include "internal/thumbnails/video.h"

namespace korvalin::pipeline {

// The run saw its cancellation signal.
inline const base::Error ErrScanCancelled = base::Error::Fixed("scan cancelled");
// Another scan of the same data directory is running (it holds the scan
// lock beside state.db); this run changed nothing.
inline const base::Error ErrScanRunning = base::Error::Fixed("另一个扫描正在使用同一数据目录");
// Face publication found candidates that still wait for analysis.
inline const base::Error ErrFaceAnalysisIncomplete = base::Error::Fixed("face analysis incomplete");

// The exclusive advisory lock (flock) of one data directory's scans, on the
// file "scan.lock" beside state.db. The kernel drops it when its holder dies,
// so a killed scan never leaves it behind.
class ScanLock {
 public:
  // Takes the lock without waiting; ErrScanRunning while another holds it.
  static base::Result<ScanLock> Acquire(const std::string& state_path);

  // The directory whose scans the lock excludes.
  const std::string& Dir() const { return dir_; }

 private:
  ScanLock(base::Fd fd, std::string dir) : fd_(std::move(fd)), dir_(std::move(dir)) {}

  base::Fd fd_;  // the lock lives as long as this open file
  std::string dir_;
};

// Reads the capture time, camera facts and location of one file; called from
// several asset tasks at once.
using CaptureFunc = capturetime::CaptureFunc;

// Counts over a run's assets.
struct AssetFigures {
  int64_t videos_with_duration = 0;  // members in the role "video" with a duration
  int64_t timed = 0;                 // assets timed from "exif" or "container"
  int64_t with_camera = 0;           // assets with a non-empty camera
  int64_t located = 0;               // assets with a position
};

// What one run does. Every field may be left at its zero value.
struct Config {
  std::string root = {};                          // the anonymous root, used when `roots` is empty
  std::map<std::string, std::string> roots = {};  // root name -> directory; "" is anonymous
  std::vector<std::string> allowed_roots = {};    // empty: no root passes
  std::string out_dir = {};                       // manifest.json and thumbnails/ go here
  std::string state_path = {};                    // state.db
  std::string device_id = {};                     // required
  int workers = 0;                                // asset tasks at once; <= 0: 4
  bool no_thumbs = false;
  thumbnails::VideoExtractor videos = {};
  thumbnails::VideoProber video_durations = {};
  CaptureFunc capture = {};                       // empty: capturetime::Capture
  std::shared_ptr<const face::Engine> face = {};  // null: from the environment
  bool skip_faces = false;
  int face_batch_size = 0;                   // <= 0: 25
  std::vector<std::string> only_roots = {};  // empty: every available root
  int asset_batch_size = 0;                  // <= 0: 512
  int64_t memory_limit = 0;                  // bytes; <= 0: 1 GiB
  base::CancelToken cancel = {};             // polled, never waited on
  std::string status_batch = {};
  std::string status_current_root = {};
  std::vector<state::ScanRootProgress> status_roots = {};
  // Leave the status record unfinished on success or cancellation, so the
  // caller can go on with further roots.
  bool suppress_done = false;
  // The lock of state.db's directory, already held by a caller that runs
  // several scans in a row; null: the run takes the lock itself.
  std::shared_ptr<const ScanLock> scan_lock = {};
  // Whether the returned manifest holds its assets. Without them (the
  // manifest's other fields and manifest.json are the same) a run never
  // holds all of a large library's assets at once.
  bool return_assets = true;
  // When set, filled with counts over the run's assets.
  AssetFigures* figures = nullptr;
};

// Performs one scan. Returns the manifest as written to manifest.json; the
// face phase at the end never fails the run. For its whole length a run
// holds the scan lock of state.db's directory, taken before the catalog is
// opened (unless the config hands it over): while another holds it, Run
// fails at once with ErrScanRunning.
base::Result<manifest::Manifest> Run(Config config);

// For a process whose work is one scan (the scan command): from now on
// blocks of a mebibyte and more are mapped apart from the heap, so the lists
// each phase of a run makes go back to the system when freed instead of
// staying in the heap of the thread that made them, out of reach of the
// phases on other threads. The daemon keeps the allocator's adaptive choice,
// which suits its other work.
void ReturnLargeBlocksWhenFreed();

}  // namespace korvalin::pipeline
