/*
 * Brings a catalog handle up in order (directory, connection, schema) and takes it down by
 * detaching the connection under its lock before closing it.
 */
#include "internal/state/store.h"

#include <utility>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/state/sqlite.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  return Open(path, OpenOptions{});
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions options) {
  const std::string dir = base::PathDir(path);
  if (dir != ".") TRY(base::MkdirAll(dir, 0755));
  auto db = TRY(sqlite::Db::Open(path));
  if (options.read_once) TRY(db->Exec("PRAGMA mmap_size=0; PRAGMA cache_size=-4096"));
  // On failure the connection closes with `db`.
  TRY(internal::InitSchema(*db));
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

Store::Store(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}

// A destructor has nobody to report to; callers that care call Close().
Store::~Store() { (void)Close(); }

base::Result<void> Store::Close() {
  // Taking mu_ waits for a running operation to finish; a second Close then finds null here and
  // returns success.
  std::unique_ptr<sqlite::Db> db;
  {
    std::lock_guard lock(mu_);
    db = std::move(db_);
  }
  {
    std::lock_guard lock(ring_mu_);
    ring_ = {};
  }
  if (!db) return {};
  return db->Close();
}

}  // namespace korvalin::state
