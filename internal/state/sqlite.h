#pragma once

// The thin RAII layer over SQLite's C API that the store is written against.
// Private to state: no other component includes it, and SQLite's own header
// stays out of it so the store's headers never pull SQLite in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/state/write_gate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvalin::state::sqlite {

class Db;

// One slot of a connection's statement cache.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// Stmt is a prepared statement borrowed from its Db for one use. On
// destruction it is reset and its bindings cleared, and a cached statement
// goes back to the cache. Not thread-safe; it lives inside one operation.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQL's ?NNN.
  base::Result<void> Bind(int index, std::string_view text);
  base::Result<void> Bind(int index, int64_t value);
  base::Result<void> Bind(int index, double value);
  base::Result<void> BindNull(int index);
  // An empty span binds an empty BLOB, never NULL.
  base::Result<void> BindBlob(int index, std::span<const uint8_t> bytes);

  // Advances to the next row: true while there is one, false when done.
  base::Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  base::Result<void> Exec();

  // Columns are 0-based.
  int ColumnCount() const;
  bool IsNull(int column) const;
  // The storage class of the value: text, integer, real, blob.
  bool IsText(int column) const;
  bool IsInteger(int column) const;
  bool IsReal(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  std::string_view TextView(int column) const;      // valid until the next Step
  std::span<const uint8_t> Blob(int column) const;  // valid until the next Step

 private:
  friend class Db;
  Stmt(sqlite3* handle, sqlite3_stmt* stmt, CachedStmt* slot)
      : handle_(handle), stmt_(stmt), slot_(slot) {}

  base::Result<void> Check(int rc) const;

  sqlite3* handle_;
  sqlite3_stmt* stmt_;  // null once moved from
  CachedStmt* slot_;    // null: not cached, finalized on destruction
};

// Db is one SQLite connection with a small cache of prepared statements.
// Not thread-safe: the Store that owns it serialises every use.
class Db {
 public:
  // Opens (creating when absent) the database at `path` with the settings
  // every catalog connection runs with: busy timeout 5000 ms, WAL (checked),
  // synchronous NORMAL, and the page cache and memory map the catalog's
  // full reads need. On failure nothing stays open; the error is SQLite's.
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Returns a statement for `sql`, reusing a cached one when it is free.
  base::Result<Stmt> Prepare(std::string_view sql);

  // Runs one statement without parameters through the statement cache.
  base::Result<void> Run(std::string_view sql);

  // Runs a script of one or more statements without parameters.
  base::Result<void> Exec(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE that completed.
  int64_t Changes() const;

  // The file the connection has open; empty for an in-memory database.
  std::string Path() const;

  // Whether a transaction (or savepoint) is open on the connection.
  bool InTransaction() const;

  // How long the connection waits for another's lock (5000 ms from Open).
  base::Result<void> SetBusyTimeout(std::chrono::milliseconds wait);

  // Finalizes every statement and closes the connection.
  base::Result<void> Close();

  // The current error of the connection, as SQLite words it.
  base::Error LastError() const;

 private:
  friend class Tx;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  base::Result<void> Configure();

  // The statements are few and fixed (the store's own SQL texts), so the
  // cache only needs a cap against misuse, not eviction.
  static constexpr size_t kMaxCached = 128;

  sqlite3* handle_;  // null once closed
  // Write transactions of this process on the same file queue here; null
  // when the file could not be identified.
  std::shared_ptr<WriteGate> write_gate_;
  // Node-based: a Stmt keeps a pointer to its slot while it is borrowed.
  // The texts are the store's few fixed statements, which differ in their
  // length, start, middle or end: hashing those spares hashing the longest
  // (the upserts, over a kilobyte) whole at every use. Equal texts still
  // decide a hit.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      constexpr size_t kPiece = 32;
      const std::hash<std::string_view> hash;
      if (text.size() <= 3 * kPiece) return hash(text);
      size_t h = hash(text.substr(0, kPiece));
      h = h * 31 + hash(text.substr(text.size() / 2 - kPiece / 2, kPiece));
      h = h * 31 + hash(text.substr(text.size() - kPiece));
      return h * 31 + text.size();
    }
  };
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_;
};

// Tx is one transaction that rolls back unless Commit succeeded.
class Tx {
 public:
  // A write transaction: takes the write lock at once (waiting up to the busy
  // timeout), so it can never fail later on a lock upgrade under WAL.
  static base::Result<Tx> BeginImmediate(Db& db);
  // A read transaction: one consistent view for several reads.
  static base::Result<Tx> BeginRead(Db& db);

  Tx(Tx&& other) noexcept : db_(other.db_), gate_(other.gate_) {
    other.db_ = nullptr;
    other.gate_ = nullptr;
  }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Db& db() { return *db_; }
  base::Result<void> Commit();
  // Undoes everything written so far (nothing to undo when SQLite already
  // rolled the transaction back) and begins again, keeping this process's
  // write turn.
  base::Result<void> Restart();

 private:
  Tx(Db* db, WriteGate* gate) : db_(db), gate_(gate) {}
  void LeaveGate();

  Db* db_;           // null once committed or rolled back
  WriteGate* gate_;  // the write turn this transaction holds, if any
};

// ReadScope gives several statements one consistent view of the catalog: a
// savepoint, which opens a read transaction on its own or nests inside the
// transaction the caller already holds. Meant for reads: ending it releases
// the savepoint.
class ReadScope {
 public:
  static base::Result<ReadScope> Begin(Db& db);

  ReadScope(ReadScope&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  ReadScope& operator=(ReadScope&&) = delete;
  ReadScope(const ReadScope&) = delete;
  ~ReadScope();

 private:
  explicit ReadScope(Db* db) : db_(db) {}
  Db* db_;  // null once moved from
};

}  // namespace korvalin::state::sqlite
