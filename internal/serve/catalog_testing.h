#pragma once

// Test helpers for the read path: a peer that reaches into the server's
// snapshot cache, and a writer that fills the catalog the way a scan does.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/identity/identity.h"
#include "internal/serve/content_index.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/server_internal.h"
#include "internal/state/store.h"

namespace korvalin::serve::fixtures {

class ServerPeer {
 public:
  // Installs a run that no task executes (or empties the slot).
  static void SetScanActive(ServerImpl& server, bool active) {
    Maintenance& m = *server.maintenance_;
    std::lock_guard lock(m.scan_mu_);
    m.run_ =
        active ? std::make_shared<ScanRun>(std::string(kRunFull), false, std::vector<std::string>{})
               : nullptr;
  }
  static Maintenance& MaintenanceOf(ServerImpl& server) { return *server.maintenance_; }
  // The installed run, or null.
  static std::shared_ptr<ScanRun> CurrentRun(ServerImpl& server) {
    Maintenance& m = *server.maintenance_;
    std::lock_guard lock(m.scan_mu_);
    return m.run_;
  }
  // Face work of the test's own; before the first run.
  static void SetFaceRuns(ServerImpl& server, std::unique_ptr<FaceRuns> face_runs) {
    server.maintenance_->face_runs_ = std::move(face_runs);
  }
  // What a full run calls per root in place of the pipeline; before the
  // first run.
  static void SetPipeline(
      ServerImpl& server,
      std::function<base::Result<manifest::Manifest>(pipeline::Config)> run_pipeline) {
    server.maintenance_->run_pipeline_ = std::move(run_pipeline);
  }
  // How long a Photos import may take.
  static void SetPhotosSyncLimit(ServerImpl& server, std::chrono::nanoseconds limit) {
    server.maintenance_->photos_sync_limit_ = limit;
  }
  // How long a pre-empting request waits for the running run to end.
  static void SetPreemptWait(ServerImpl& server, std::chrono::nanoseconds wait) {
    server.maintenance_->preempt_wait_ = wait;
  }
  // What runs before each read of a delta's changed files.
  static void SetBeforeDeltaRead(ServerImpl& server, std::function<void()> hook) {
    server.before_delta_read_ = std::move(hook);
  }
  // Content index lists made so far (not taken from the cache).
  static size_t ContentViewBuilds(const ServerImpl& server) {
    return server.content_views_->Builds();
  }
  // What the background first build of servers made from now on runs once
  // it holds the build lock (empty: nothing).
  static void SetFirstBuildLocked(std::function<void()> hook) {
    ServerImpl::first_build_locked_for_test_ = std::move(hook);
  }
  // Whether Close has begun.
  static bool Closing(const ServerImpl& server) { return server.closed_.Token().IsCancelled(); }
  static uint64_t SnapshotBuilds(const ServerImpl& server) {
    return server.snapshot_builds_.load(std::memory_order_relaxed);
  }
  // The server's deletion endpoints and reservation table.
  static Deletions& DeletionsOf(ServerImpl& server) { return *server.deletions_.get(); }
  // The server's backup endpoints.
  static Backups& BackupsOf(ServerImpl& server) { return *server.backups_.get(); }
};

// A member file to create on disk and catalogue.
struct TestFile {
  std::string file_id;
  std::string path;  // catalog path
  std::string role = "still";
  std::string thumbnail{};
  std::string sha256{};
};

// A second handle on the server's state.db, as a scan run holds one.
class CatalogWriter {
 public:
  CatalogWriter(const std::string& store_path, state::RootMap roots) : roots_(std::move(roots)) {
    auto store = state::Store::Open(store_path);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    if (store) store_ = std::move(*store);
    auto set = store_->SetRoots(roots_);
    EXPECT_TRUE(set.has_value()) << set.error().Message();
  }
  ~CatalogWriter() { (void)store_->Close(); }

  // Creates each file under its root (unless `on_disk` is false), saves its
  // record and writes the asset.
  void AddAsset(const std::string& key, std::string kind, const std::vector<TestFile>& files,
                bool on_disk = true) {
    state::AssetRecord asset;
    asset.key = key;
    asset.kind = std::move(kind);
    asset.revision = "rev-" + key;
    asset.primary_file_id = files.front().file_id;
    asset.time_source = "mtime-guess";
    for (const TestFile& f : files) {
      if (on_disk) WriteFileAt(f.path);
      identity::Record record{f.file_id, f.path, 1, 1700000000, ""};
      auto saved = store_->SaveRecord(record);
      EXPECT_TRUE(saved.has_value()) << saved.error().Message();
      state::MemberRecord m;
      m.file_id = f.file_id;
      m.role = f.role;
      m.thumbnail = f.thumbnail;
      m.sha256 = f.sha256;
      asset.members.push_back(std::move(m));
    }
    auto upserted = store_->UpsertAsset(asset);
    EXPECT_TRUE(upserted.has_value()) << upserted.error().Message();
  }

  state::Store& store() { return *store_; }

 private:
  void WriteFileAt(const std::string& catalog_path) {
    std::string dir;
    std::string rest = catalog_path;
    size_t slash = catalog_path.find('/');
    auto named =
        slash == std::string::npos ? roots_.end() : roots_.find(catalog_path.substr(0, slash));
    if (named != roots_.end() && !named->first.empty()) {
      dir = named->second;
      rest = catalog_path.substr(slash + 1);
    } else {
      dir = roots_.at("");
    }
    std::string full = base::PathJoin(dir, rest);
    std::string parent = base::PathDir(full);
    auto made = base::MkdirAll(parent);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    std::ofstream(full) << "x";
  }

  state::RootMap roots_;
  std::unique_ptr<state::Store> store_;
};

}  // namespace korvalin::serve::fixtures
