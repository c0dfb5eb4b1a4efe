#include <sys/stat.h>

#include <algorithm>

#include "internal/access/access.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/serve/content_index.h"
#include "internal/serve/delete_jobs.h"
#include "internal/serve/deletion.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/media.h"
#include "internal/serve/paths.h"
#include "internal/serve/reservations.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/serve/uploads.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using base::Error;
using base::Result;

constexpr auto kDefaultQuietWindow = std::chrono::seconds(120);
constexpr auto kDefaultMaxWait = std::chrono::minutes(30);
constexpr auto kDefaultPollInterval = std::chrono::seconds(2);

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::Os("stat", path, errno));
  return st;
}

// filepath.Rel for slash paths: nullopt when `target` cannot be reached from
// `base` (one absolute and the other not, or `base` climbs above its start).
std::optional<std::string> RelativePath(std::string_view base_path, std::string_view target_path) {
  std::string base = base::CleanPath(base_path);
  std::string target = base::CleanPath(target_path);
  if (target == base) return ".";
  if (base == ".") base.clear();
  bool base_rooted = !base.empty() && base[0] == '/';
  bool target_rooted = !target.empty() && target[0] == '/';
  if (base_rooted != target_rooted) return std::nullopt;
  size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out += std::string_view(target).substr(t0);
    }
    return out;
  }
  return target.substr(t0);
}

// Any failure of New after the catalog is open closes it again.
struct StoreCloser {
  std::unique_ptr<state::Store>* store;
  ~StoreCloser() {
    // The failure of New is the one to report; the catalog holds no writes.
    if (store != nullptr && *store) (void)(*store)->Close();
  }
};

Result<std::string> PrepareThumbnailDir(const std::string& dir) {
  std::string abs = TRY_WRAP(MakeAbsolute(dir), "serve: 解析缩略图目录失败");
  auto st = Stat(abs);
  if (!st) {
    TRY_WRAP(base::MkdirAll(abs, 0755), "serve: 缩略图目录不可用且无法创建");
  } else if (!S_ISDIR(st->st_mode)) {
    return base::Fail("serve: 缩略图路径不是目录: " + base::Quote(dir));
  }
  return abs;
}

struct Inbox {
  std::string root;
  std::string user;
};

// What a killed daemon or scan left behind: manifest temporaries in the
// data directory and upload temporaries in the service inbox. Only files
// nobody has written to for a while go, so a scan or upload running
// beside this start keeps its own.
void SweepStaleTemporaries(const std::string& data_dir, const std::string& inbox_root) {
  std::vector<std::string> stems = {base::PathJoin(data_dir, "manifest.json")};
  if (!inbox_root.empty()) stems.push_back(base::PathJoin(inbox_root, kUploadTempStem));
  for (const std::string& stem : stems) {
    auto removed = base::RemoveStaleTempSiblings(stem, kStaleTemporaryAge);
    if (!removed) {
      base::Logf("serve: 清理残留临时文件失败: {}", removed.error().Message());
    } else if (*removed > 0) {
      base::Logf("serve: 已清理残留临时文件 {} 个（{}）", *removed, base::PathDir(stem));
    }
  }
}

Result<Inbox> PrepareInbox(const Options& options) {
  if (base::TrimSpace(options.inbox_root).empty()) return Inbox{};
  std::string user(base::TrimSpace(options.inbox_user));
  if (!base::ValidPathSegment(user)) {
    return base::Fail(
        "serve: 启用上传时必须配置用户隔离段（InboxUser）：仅允许字母数字、. _ -（1–64），得到 " +
        base::Quote(options.inbox_user));
  }
  std::string root =
      TRY_WRAP(access::ValidateDirForWrite(options.inbox_root, options.allowed_roots),
               "serve: 收件根必须在授权目录内");
  TRY_WRAP(base::MkdirAll(root, 0755), "serve: 创建收件根失败");
  return Inbox{std::move(root), std::move(user)};
}

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds value,
                                   std::chrono::nanoseconds fallback) {
  return value > std::chrono::nanoseconds::zero() ? value : fallback;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Options options) {
  std::unique_ptr<Server> server = TRY(ServerImpl::Create(std::move(options)));
  return server;
}

Result<std::unique_ptr<ServerImpl>> ServerImpl::Create(Options options) {
  if (base::TrimSpace(options.token).empty()) {
    return base::Fail("serve: 必须提供访问令牌（拒绝无认证启动）");
  }
  if (options.device_id.empty()) return base::Fail("serve: DeviceID 不能为空");
  if (options.allowed_roots.empty() && !options.allow_managed) {
    return base::Fail("serve: 必须配置授权目录（AllowedRoots）——否则原图出口没有边界");
  }
  std::string thumbnail_dir = TRY(PrepareThumbnailDir(options.thumbnail_dir));
  std::string store_path = TRY_WRAP(MakeAbsolute(options.store_path), "serve: 解析目录库路径失败");
  std::unique_ptr<state::Store> store =
      TRY_WRAP(state::Store::Open(store_path), "serve: 打开目录库失败");
  StoreCloser closer{&store};
  // Snapshot builds read through a handle of their own, so the requests that
  // only read the generation never wait for a build.
  std::unique_ptr<state::Store> snapshot_store =
      TRY_WRAP(state::Store::Open(store_path), "serve: 打开目录库失败");
  StoreCloser snapshot_closer{&snapshot_store};

  Inbox inbox = TRY(PrepareInbox(options));
  SweepStaleTemporaries(base::PathDir(store_path), inbox.root);
  if (!options.face_engine) options.face_engine = face::NewEngineFromEnv();

  closer.store = nullptr;
  snapshot_closer.store = nullptr;
  const bool in_background = options.snapshot_in_background;
  std::unique_ptr<ServerImpl> server(
      new ServerImpl(options, std::move(store), std::move(snapshot_store), std::move(store_path),
                     std::move(thumbnail_dir), std::move(inbox.root), std::move(inbox.user)));
  if (in_background) {
    server->StartFirstSnapshot();
  } else if (auto first = server->SnapshotWithin(std::chrono::nanoseconds::zero()); !first) {
    (void)server->Close();  // the snapshot's failure is the one to report
    return std::unexpected(first.error());
  }
  return server;
}

ServerImpl::ServerImpl(Options& options, std::unique_ptr<state::Store> store,
                       std::unique_ptr<state::Store> snapshot_store, std::string store_path,
                       std::string thumbnail_dir, std::string inbox_root, std::string inbox_user)
    : clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      store_(std::move(store)),
      snapshot_store_(std::move(snapshot_store)),
      store_path_(std::move(store_path)),
      device_id_(std::move(options.device_id)),
      device_platform_(std::move(options.device_platform)),
      version_(options.version.empty() ? "dev" : std::move(options.version)),
      tls_fingerprint_(std::move(options.tls_fingerprint)),
      thumbnail_dir_(std::move(thumbnail_dir)),
      token_(std::move(options.token)),
      allowed_roots_(std::move(options.allowed_roots)),
      allow_managed_(options.allow_managed),
      inbox_root_(std::move(inbox_root)),
      inbox_user_(std::move(inbox_user)),
      scan_workers_(options.scan_workers),
      face_(std::move(options.face_engine)),
      grants_(std::make_unique<GrantAuth>(token_, clock_)),
      content_views_(std::make_unique<ContentViewCache>()),
      deletions_(std::make_unique<Deletions>(*this, *store_, thumbnail_dir_)),
      delete_jobs_(std::make_unique<DeleteJobs>(*this, *deletions_, clock_)),
      backups_(std::make_unique<Backups>(*this, *store_, clock_, inbox_root_, inbox_user_,
                                         thumbnail_dir_)),
      media_(std::make_unique<Media>(*this, thumbnail_dir_, closed_.Token())),
      face_status_(std::make_unique<FaceStatus>(*store_, face_, clock_)),
      maintenance_(std::make_unique<Maintenance>(
          *this, *store_, *deletions_,
          MaintenanceSettings{
              .store_path = store_path_,
              .thumbnail_dir = thumbnail_dir_,
              .device_id = device_id_,
              .scan_workers = scan_workers_,
              .face = face_,
              .idle =
                  {
                      .quiet_window = OrDefault(options.verify_quiet_window, kDefaultQuietWindow),
                      .max_wait = OrDefault(options.verify_max_wait, kDefaultMaxWait),
                      .poll_interval =
                          OrDefault(options.verify_poll_interval, kDefaultPollInterval),
                  },
          },
          clock_, closed_.Token())) {
  // Nothing in the health answer changes while the server runs.
  if (const base::JSONWriter health = HealthJSON(); health.Ok()) health_json_ = health.str();
  // Without models or runtime the server does no face work at all; the face
  // status still answers, with available false.
  if (face_->Available()) {
    maintenance_->SetFaceRuns(std::make_unique<ServerFaceRuns>(*maintenance_, *face_status_));
  }
}

// A destructor has nobody to report to; callers that care call Close().
ServerImpl::~ServerImpl() { (void)Close(); }

Result<void> ServerImpl::Close() {
  std::call_once(close_once_, [this] {
    closed_.Cancel();
    // The first build, when still under way, stops at its next asset.
    if (first_snapshot_.joinable()) first_snapshot_.join();
    // A running scan writes the catalog to its end: it stops first.
    maintenance_->Close();
    // Every accepted delete job runs to its end while the catalog is open.
    delete_jobs_->Close();
    if (store_) close_result_ = store_->Close();
    if (snapshot_store_) {
      // Waits for a build in progress to end its read.
      auto closed = snapshot_store_->Close();
      if (close_result_ && !closed) close_result_ = std::move(closed);
    }
  });
  return close_result_;
}

void ServerImpl::StartFirstSnapshot() {
  first_snapshot_ = std::thread([this, locked = first_build_locked_for_test_] {
    // The requests that need the snapshot meanwhile wait for this build; when
    // it fails, the next of them tries again and answers with that failure.
    // Closing stops it; the delete jobs that Close waits for build their own.
    auto built = BuildSnapshot(0, nullptr, locked, closed_.Token());
    if (!built && !closed_.Token().IsCancelled()) {
      base::Logf("serve: 首次构建目录快照失败: {}", built.error().Message());
    }
  });
}

void ServerImpl::StartMaintenance() { maintenance_->StartMaintenance(); }

photosystem::SyncResult ServerImpl::RunSystemPhotosSync(
    const base::CancelToken& context, std::function<void(int64_t done, int64_t total)> progress) {
  return maintenance_->RunSystemPhotosSync(context, std::move(progress));
}

void ServerImpl::SetLibraryAccess(std::shared_ptr<LibraryAccess> access) {
  library_access_ = std::move(access);
}

std::vector<std::string> ServerImpl::AllowedRoots() const {
  std::shared_lock lock(allow_mu_);
  return allowed_roots_;
}

Result<void> ServerImpl::ExtendAllowedRoots(const std::vector<std::string>& dirs) {
  if (!allow_managed_) return std::unexpected(ErrAllowRootsFixed);
  std::vector<std::string> add;
  for (const std::string& dir : dirs) {
    std::string_view trimmed = base::TrimSpace(dir);
    // A blank entry would become the daemon's working directory.
    if (trimmed.empty()) return std::unexpected(ErrAllowPathNotDirectory);
    auto abs = MakeAbsolute(trimmed);
    if (!abs) return std::unexpected(ErrAllowPathNotDirectory);
    auto st = Stat(*abs);
    if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(ErrAllowPathNotDirectory);
    if (std::find(add.begin(), add.end(), *abs) == add.end()) add.push_back(std::move(*abs));
  }

  std::unique_lock lock(allow_mu_);
  for (std::string& dir : add) {
    bool present =
        std::any_of(allowed_roots_.begin(), allowed_roots_.end(),
                    [&](const std::string& root) { return base::CleanPath(root) == dir; });
    if (!present) allowed_roots_.push_back(std::move(dir));
  }
  return {};
}

std::string ServerImpl::RelativeToAllowed(std::string_view path) const {
  for (const std::string& root : AllowedRoots()) {
    std::optional<std::string> rel = RelativePath(root, path);
    if (rel && !rel->starts_with("..")) return *rel;
  }
  return base::PathBase(path);
}

std::optional<std::string> ServerImpl::ResolveOriginal(std::string_view file_id,
                                                       const Catalog& catalog) const {
  return serve::ResolveOriginal(file_id, catalog, AllowedRoots());
}

std::optional<std::string> ServerImpl::AbsolutePath(std::string_view catalog_path,
                                                    const Catalog& catalog) const {
  return serve::AbsolutePath(catalog.roots, catalog_path);
}

bool ServerImpl::LibraryScopeStillCurrent(const httpx::Request& r) const {
  if (const DeleteJobContext* job = r.Context().Get<DeleteJobContext>()) {
    // A queued job acts on the authority it was accepted with: the same view
    // of the library, and a credential that still opens it.
    if (ScopeIdentityForRequest(r, AllowedRoots()) != job->scope_id) return false;
    if (LibraryScopeFrom(r) == nullptr && !TokenMatches(r.Headers().Get("Authorization"))) {
      return false;
    }
  }
  return serve::LibraryScopeStillCurrent(r, library_access_.get());
}

bool ServerImpl::FileVisible(const Catalog& catalog, std::string_view file_id,
                             const std::vector<std::string>& folders, bool system_photos) const {
  return serve::FileVisible(catalog, file_id, folders, system_photos, AllowedRoots());
}

bool ServerImpl::RelativeFileVisible(std::string_view catalog_path,
                                     const std::vector<std::string>& folders,
                                     bool system_photos) const {
  if (catalog_path.starts_with(kPhotosystemPrefix)) return system_photos;
  auto roots = store_->ReadRoots();
  if (!roots) return false;
  std::optional<std::string> path = ResolveRelPath(*roots, catalog_path, AllowedRoots());
  return path && WithinDirectories(*path, folders);
}

bool ServerImpl::VisibleToRequest(const httpx::Request& r, const Catalog& catalog,
                                  std::string_view file_id) const {
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr) return true;
  return FileVisible(catalog, file_id, scope->resolved_roots, scope->system_photos);
}

}  // namespace korvalin::serve
