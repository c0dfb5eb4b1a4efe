#include "internal/state/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cassert>
#include <chrono>
#include <utility>

namespace korvalin::state::sqlite {
namespace {

constexpr int kBusyTimeoutMillis = 5000;

// Applied to every connection. The page cache and the memory map keep a
// full catalog read (hundreds of thousands of rows) off the read() path.
constexpr std::string_view kConnectionPragmas =
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-65536;"
    "PRAGMA mmap_size=1073741824;"
    "PRAGMA temp_store=MEMORY;"
    // Fewer, larger checkpoints: a scan commits many times over, and every
    // checkpoint costs two fsyncs.
    "PRAGMA wal_autocheckpoint=10000;";

base::Error ErrorOf(sqlite3* handle) { return base::Error::New(sqlite3_errmsg(handle)); }

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept : handle_(other.handle_), stmt_(other.stmt_), slot_(other.slot_) {
  other.stmt_ = nullptr;
  other.slot_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (slot_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  slot_->in_use = false;
}

base::Result<void> Stmt::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(ErrorOf(handle_));
}

base::Result<void> Stmt::Bind(int index, std::string_view text) {
  return Check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Result<void> Stmt::Bind(int index, int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

base::Result<void> Stmt::Bind(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}

base::Result<void> Stmt::BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

base::Result<void> Stmt::BindBlob(int index, std::span<const uint8_t> bytes) {
  // A null data pointer would bind NULL, not an empty BLOB.
  if (bytes.empty()) return Check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return Check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = ErrorOf(handle_);
  // Leave the statement reusable; the error text is already taken.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

base::Result<void> Stmt::Exec() {
  while (TRY(Step())) {
  }
  return {};
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Stmt::IsText(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

bool Stmt::IsInteger(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

bool Stmt::IsReal(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_FLOAT; }

int64_t Stmt::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Stmt::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Stmt::Text(int column) const { return std::string(TextView(column)); }

std::string_view Stmt::TextView(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const uint8_t> Stmt::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  if (data == nullptr) return {};
  return {static_cast<const uint8_t*>(data),
          static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Db ----

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  // Allocation statistics take one process-wide lock around every allocation
  // SQLite makes, which the scan's writer, its checkpointer and the readers
  // of a server all contend for; nothing here reads them. Only a process's
  // first configuration counts: a library that started SQLite before keeps
  // its own, which costs speed, not correctness.
  static const bool memstatus_off = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)memstatus_off;  // see above
  sqlite3* handle = nullptr;
  // No URI parsing: the path is a file name, whatever characters it holds.
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = handle != nullptr ? ErrorOf(handle) : base::Error::New(sqlite3_errstr(rc));
    sqlite3_close(handle);
    return std::unexpected(std::move(err));
  }
  std::unique_ptr<Db> db(new Db(handle));
  if (struct stat info; ::stat(path.c_str(), &info) == 0) {
    db->write_gate_ = WriteGate::For(info.st_dev, info.st_ino);
  }
  auto configured = db->Configure();
  if (!configured) {
    // The configuration error is the one to report.
    (void)db->Close();
    return std::unexpected(std::move(configured).error());
  }
  return db;
}

base::Result<void> Db::Configure() {
  if (sqlite3_busy_timeout(handle_, kBusyTimeoutMillis) != SQLITE_OK) {
    return std::unexpected(ErrorOf(handle_));
  }
  // The first statement that reads the file: a file that is not a database
  // fails here, before anything is written to it.
  Stmt mode = TRY(Prepare("PRAGMA journal_mode=WAL"));
  if (!TRY(mode.Step())) return base::Fail("journal_mode: no answer");
  std::string answer = mode.Text(0);
  if (answer != "wal") return base::Failf("journal_mode: got {} instead of wal", answer);
  return Exec(kConnectionPragmas);
}

// Nobody to report to here; Store::Close() is the checked path.
Db::~Db() { (void)Close(); }

base::Result<Stmt> Db::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(handle_, it->second.stmt, &it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(ErrorOf(handle_));
  // A statement already borrowed (a nested use of the same text) gets a
  // private copy that is finalized after its use.
  if (it != cache_.end() || cache_.size() >= kMaxCached) return Stmt(handle_, stmt, nullptr);
  CachedStmt& slot = cache_[std::string(sql)];
  slot.stmt = stmt;
  slot.in_use = true;
  return Stmt(handle_, stmt, &slot);
}

base::Result<void> Db::Run(std::string_view sql) {
  auto stmt = TRY(Prepare(sql));
  return stmt.Exec();
}

base::Result<void> Db::Exec(std::string_view sql) {
  std::string script(sql);
  if (sqlite3_exec(handle_, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(ErrorOf(handle_));
  }
  return {};
}

int64_t Db::Changes() const { return sqlite3_changes64(handle_); }

std::string Db::Path() const {
  const char* path = sqlite3_db_filename(handle_, "main");
  return path != nullptr ? path : "";
}

bool Db::InTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }

base::Result<void> Db::SetBusyTimeout(std::chrono::milliseconds wait) {
  if (sqlite3_busy_timeout(handle_, static_cast<int>(wait.count())) != SQLITE_OK) {
    return std::unexpected(ErrorOf(handle_));
  }
  return {};
}

base::Error Db::LastError() const { return ErrorOf(handle_); }

base::Result<void> Db::Close() {
  if (handle_ == nullptr) return {};
  for (auto& [sql, slot] : cache_) {
    assert(!slot.in_use && "statement still borrowed at close");
    sqlite3_finalize(slot.stmt);
  }
  cache_.clear();
  if (sqlite3_close(handle_) != SQLITE_OK) {
    base::Error err = ErrorOf(handle_);
    // Unfinished statements keep it open: close it as soon as they end.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    return std::unexpected(std::move(err));
  }
  handle_ = nullptr;
  return {};
}

// ---- Tx ----

base::Result<Tx> Tx::BeginImmediate(Db& db) {
  WriteGate* gate = db.write_gate_.get();
  // The same words and wait as SQLite's own lock, so callers see one kind
  // of busy whichever of the two held them up.
  if (gate != nullptr && !gate->Enter(std::chrono::milliseconds(kBusyTimeoutMillis))) {
    return base::Fail(sqlite3_errstr(SQLITE_BUSY));
  }
  Tx tx(&db, gate);
  auto begun = db.Run("BEGIN IMMEDIATE");
  if (!begun) {
    tx.db_ = nullptr;  // nothing to roll back
    return std::unexpected(std::move(begun).error());
  }
  return tx;
}

base::Result<Tx> Tx::BeginRead(Db& db) {
  TRY(db.Run("BEGIN"));
  return Tx(&db, nullptr);
}

base::Result<void> Tx::Commit() {
  assert(db_ != nullptr);
  auto committed = db_->Run("COMMIT");
  if (!committed) return committed;  // the destructor rolls back
  db_ = nullptr;
  LeaveGate();
  return {};
}

base::Result<void> Tx::Restart() {
  assert(db_ != nullptr);
  if (db_->InTransaction()) TRY(db_->Run("ROLLBACK"));
  return db_->Run("BEGIN IMMEDIATE");
}

void Tx::LeaveGate() {
  if (gate_ == nullptr) return;
  gate_->Leave();
  gate_ = nullptr;
}

Tx::~Tx() {
  if (db_ != nullptr) {
    // Nothing to report to: the operation already returns its first error.
    (void)db_->Run("ROLLBACK");
  }
  LeaveGate();
}

// ---- ReadScope ----

base::Result<ReadScope> ReadScope::Begin(Db& db) {
  TRY(db.Run("SAVEPOINT read_scope"));
  return ReadScope(&db);
}

ReadScope::~ReadScope() {
  if (db_ == nullptr) return;
  if (db_->Run("RELEASE read_scope")) return;
  // A read scope wrote nothing; undoing it can only fail if the connection
  // is gone, and a destructor has nobody to tell.
  (void)db_->Run("ROLLBACK TO read_scope");
  (void)db_->Run("RELEASE read_scope");
}

}  // namespace korvalin::state::sqlite
