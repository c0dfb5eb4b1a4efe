#pragma once

// File identity across rescans: which stored file id each file of a walk
// keeps, which files moved, and which stored records no file claimed. Also
// the revision text by which every component compares file versions.
//
// Everything here is a pure function of its arguments: safe to call from any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bulk.h"

namespace korvalin::identity {

// One stored identity record (a row of the catalog's `files` table).
struct Record {
  std::string file_id;       // opaque to this component
  std::string path;          // catalog-relative, '/'-separated
  int64_t size = 0;          // bytes
  int64_t mod_time = 0;      // whole Unix seconds
  std::string content_hash;  // may be empty
};

// A record as a RecordTable holds it: views valid while the table is.
struct RecordView {
  std::string_view file_id;
  std::string_view path;
  int64_t size = 0;
  int64_t mod_time = 0;
  std::string_view content_hash;
};

// Records kept compactly, their texts in an arena and their fields in fixed
// widths: a scan holds every record of a library at once.
class RecordTable {
 public:
  RecordTable() = default;
  RecordTable(RecordTable&&) = default;
  RecordTable& operator=(RecordTable&&) = default;

  void Reserve(size_t count) { rows_.reserve(count); }
  void Add(const RecordView& record);
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  RecordView operator[](size_t at) const;
  std::string_view FileID(size_t at) const { return text_->View(rows_[at].file_id); }
  std::string_view Path(size_t at) const { return text_->View(rows_[at].path); }

 private:
  struct Row {
    base::TextRef file_id;
    base::TextRef path;
    base::TextRef content_hash;
    int64_t size = 0;
    int64_t mod_time = 0;
  };
  std::vector<Row> rows_;
  std::unique_ptr<base::TextArena> text_ = std::make_unique<base::TextArena>();
};

// A file seen by the current walk of the roots.
// Views: the texts belong to the caller and must outlive the Reconcile call
// (a scan's walk holds hundreds of thousands of paths already).
struct Observation {
  std::string_view path;
  int64_t size = 0;
  int64_t mod_time = 0;           // whole Unix seconds
  std::string_view content_hash;  // the scan passes an empty hash
};

// The decision for one observation.
struct Assignment {
  std::string path;  // the normalized path
  std::string file_id;
  bool moved = false;  // the id was taken over from a record found by fingerprint
  std::string revision;
};

struct Reconciliation {
  std::vector<Assignment> assignments;  // one per observation, by path
  int fresh_ids = 0;                    // ids made by the generator
  std::vector<Record> removed;          // records nobody claimed, normalized, by path
};

// Makes a fresh file id for a file seen for the first time.
using IDGenerator = std::function<std::string()>;

// The decision for one observation in a compact form: places in the
// caller's lists instead of copies of their texts, for a scan that holds a
// library's worth of files at once.
struct Decision {
  uint32_t observation = 0;  // into the observations
  uint32_t id = 0;           // the record whose id the file keeps, or into fresh_ids
  bool fresh = false;        // `id` is into fresh_ids
  bool moved = false;        // as in Assignment
};

struct Decisions {
  std::vector<Decision> files;         // one per observation, by normalized path
  std::vector<std::string> fresh_ids;  // as the generator made them, in the files' order
  std::vector<uint32_t> removed;       // records nobody claimed, by normalized path
};

// "<size>-<mod_time>-<content_hash>", e.g. "5-60-" for 5 bytes at second 60
// with no hash. Stored and sent to phones, so the format must not change.
std::string Revision(int64_t size, int64_t mod_time, std::string_view content_hash);

// Backslashes become slashes, then the path is cleaned lexically (repeated
// slashes folded, "." dropped, ".." resolved, no trailing slash; "" is ".").
std::string Normalize(std::string_view path);

// Decides the file id of every observation. A record keeps its id when a file
// is seen at its (normalized) path; otherwise the id follows the file to a new
// path when exactly one unclaimed record has the same size, modification
// second and (when both are known) content hash. Every other file gets a
// fresh id from `new_id`. A record is claimed by at most one observation, so
// two files never share an id. Cannot fail.
Reconciliation Reconcile(const std::vector<Record>& records,
                         const std::vector<Observation>& observations, const IDGenerator& new_id);

// What Reconcile decides, as places: the normalized path of a file is that
// of its observation, the one of a removed record that of its record.
Decisions Decide(const RecordTable& records, std::span<const Observation> observations,
                 const IDGenerator& new_id);
// The same over the observations 0..count-1 as `observation(list, i)` gives
// them, asked for again when needed rather than listed: for a walk's files,
// which the caller already holds.
using ObservationOf = Observation (*)(const void* list, uint32_t i);
Decisions Decide(const RecordTable& records, size_t count, ObservationOf observation,
                 const void* list, const IDGenerator& new_id);

// Whether Normalize would return `path` unchanged.
bool IsNormalized(std::string_view path);

}  // namespace korvalin::identity
