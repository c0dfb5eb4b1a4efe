#pragma once

// Whether a SQLite catalog in WAL mode has taken a commit since some moment,
// told without SQLite: by reading the WAL-index header in its "-shm" file.
// Every commit and every restart of the log changes that header, so an
// unchanged header means an unchanged database. The header is read through a
// shared mapping of the file's first page, as SQLite itself reads it: no
// system call, so cheap enough for every request on threads that must not
// wait on the database's locks.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace korvalin::state {

// The WAL-index header as it stood at one moment.
struct CommitStamp {
  std::array<uint8_t, 48> bytes{};
  friend bool operator==(const CommitStamp&, const CommitStamp&) = default;
};

// CommitProbe reads the commit stamp of the database at `db_path`.
// Thread-safe.
class CommitProbe {
 public:
  explicit CommitProbe(std::string db_path);
  ~CommitProbe();
  CommitProbe(const CommitProbe&) = delete;
  CommitProbe& operator=(const CommitProbe&) = delete;

  // The stamp now; nullopt when it cannot be told for sure (no "-shm" file,
  // a header not initialised, or caught in the middle of a change). Take
  // the stamp before reading the database: the same stamp later means
  // nothing was committed since.
  std::optional<CommitStamp> Read() const;

 private:
  int Descriptor() const;
  // The mapped header, or null while the file is missing or shorter than it.
  const uint64_t* Header() const;

  const std::string shm_path_;
  mutable std::atomic<int> fd_{-1};  // opened on the first read that finds the file
  mutable std::atomic<const uint64_t*> header_{nullptr};  // mapped once the file holds it
};

}  // namespace korvalin::state
