#pragma once

// File identity across rescans: which stored file id each file of a walk
// keeps, which files moved, and which stored records no file claimed. Also
// the revision text by which every component compares file versions.
//
// Everything here is a pure function of its arguments: safe to call from any
// thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::identity {

// One stored identity record (a row of the catalog's `files` table).
struct Record {
  std::string file_id;       // opaque to this component
  std::string path;          // catalog-relative, '/'-separated
  int64_t size = 0;          // bytes
  int64_t mod_time = 0;      // whole Unix seconds
  std::string content_hash;  // may be empty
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

}  // namespace korvalin::identity
