#pragma once

// Helpers for the store's tests: a fresh directory per test, a second plain
// connection on the same file for raw SQL, and small record builders.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/sqlite.h"
#include "internal/state/store.h"
#include "testing/temp_dir.h"

namespace korvalin::state::fixtures {

// A new, empty directory under the test's temporary directory, removed when
// the test binary exits.
inline std::string MakeTempDir() { return korvalin::fixtures::MakeTempDirUntilExit("state"); }

inline std::unique_ptr<Store> OpenStore(const std::string& path) {
  auto store = Store::Open(path);
  if (!store) {
    ADD_FAILURE() << "open " << path << ": " << store.error().Message();
    return nullptr;
  }
  return std::move(*store);
}

// A second connection on the catalog file, for what the Store does not offer.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    auto db = sqlite::Db::Open(path);
    if (!db) {
      ADD_FAILURE() << "raw open " << path << ": " << db.error().Message();
      return;
    }
    db_ = std::move(*db);
  }

  sqlite::Db& db() { return *db_; }

  void Exec(std::string_view sql) {
    auto done = db_->Exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }

  // The first column of the first row as text ("" when there is none).
  std::string Text(std::string_view sql) {
    auto stmt = db_->Prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << sql << ": " << stmt.error().Message();
      return "";
    }
    auto row = stmt->Step();
    if (!row || !*row) return "";
    return stmt->IsNull(0) ? "<null>" : stmt->Text(0);
  }

  int64_t Int(std::string_view sql) {
    auto stmt = db_->Prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << sql << ": " << stmt.error().Message();
      return -1;
    }
    auto row = stmt->Step();
    if (!row || !*row) return -1;
    return stmt->Int64(0);
  }

  // Every row, its columns joined by "|".
  std::vector<std::string> Rows(std::string_view sql) {
    std::vector<std::string> rows;
    auto stmt = db_->Prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << sql << ": " << stmt.error().Message();
      return rows;
    }
    for (;;) {
      auto row = stmt->Step();
      if (!row) {
        ADD_FAILURE() << sql << ": " << row.error().Message();
        break;
      }
      if (!*row) break;
      std::string line;
      for (int i = 0; i < stmt->ColumnCount(); ++i) {
        if (i > 0) line += "|";
        line += stmt->IsNull(i) ? "<null>" : stmt->Text(i);
      }
      rows.push_back(line);
    }
    return rows;
  }

 private:
  std::unique_ptr<sqlite::Db> db_;
};

// The value of a call expected to succeed; a failure is reported and gives
// the default value.
template <typename T>
T Must(base::Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().Message();
    return T{};
  }
  return std::move(*result);
}

inline MemberRecord Member(std::string file_id, std::string role = "still") {
  MemberRecord m;
  m.file_id = std::move(file_id);
  m.role = std::move(role);
  m.sha256 = std::string(64, 'a');
  m.width = 4032;
  m.height = 3024;
  m.thumbnail = m.file_id + "-orientation-v1-aaaa.jpg";
  m.ahash = 0x0123456789abcdef;
  m.dhash = 0xfedcba9876543210;
  for (size_t i = 0; i < m.block_means.size(); ++i) m.block_means[i] = static_cast<uint8_t>(i);
  m.phash_version = "v3";
  return m;
}

inline AssetRecord Asset(std::string key, std::vector<MemberRecord> members) {
  AssetRecord a;
  a.key = std::move(key);
  a.revision = "4096-1700000000-abc";
  a.primary_file_id = members.empty() ? "" : members.front().file_id;
  a.kind = "image";
  a.taken_at = 1700000000;
  a.time_source = "exif";
  a.groups = {"2023"};
  a.camera = {.make = "Canon",
              .model = "EOS R5",
              .lens = "RF24-70",
              .software = "1.0",
              .location = Point{.latitude = 48.8584, .longitude = 2.2945}};
  a.content_kind = "photo";
  a.members = std::move(members);
  return a;
}

// A fresh catalog per test: `path_` of its state.db, the Store under test and
// a raw second connection on the same file.
class StoreFixture : public ::testing::Test {
 protected:
  // Tests may call it again for a fresh catalog.
  void SetUp() override {
    path_ = MakeTempDir() + "/state.db";
    store_ = OpenStore(path_);
    ASSERT_NE(store_, nullptr);
    raw_ = std::make_unique<RawDb>(path_);
  }

  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace korvalin::state::fixtures
