// Building the catalog snapshot and its encoded manifest.

#include "internal/serve/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/identity/identity.h"

namespace korvalin::serve {
namespace {

using base::Result;

constexpr std::string_view kAssetsEmpty = R"("assets":[])";
constexpr std::string_view kEncodeFailed = "serve: 序列化清单失败";
// Room kept for each member's share of the encoded manifest: about three times
// what a typical member takes. Pages of the reserve that are never written
// are never resident, while growing by copies would hold the manifest twice.
constexpr size_t kReservePerMember = 2048;

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether `text` is exactly the concatenation of `parts`.
bool SpellsOut(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
  }
  return text.empty();
}

struct Envelope {
  std::string prefix;  // up to and including "assets":[
  std::string suffix;  // from the closing ] of the asset list
};

// The manifest around its asset list, encoded by the manifest component so the
// document has one definition. A quote inside a JSON string is always escaped,
// so the key text below can only be the real key.
Result<Envelope> EncodeEnvelope(const Catalog& catalog, const manifest::Summary& summary,
                                std::vector<manifest::Missing> missing) {
  manifest::Manifest head;
  head.generated_at = catalog.generated_at;
  head.root = catalog.manifest_root;
  head.roots = catalog.manifest_roots;
  head.device_id = catalog.device_id;
  head.summary = summary;
  head.missing = std::move(missing);
  std::string json = TRY(manifest::EncodeManifest(head, false));
  size_t at = json.find(kAssetsEmpty);
  assert(at != std::string::npos);
  size_t split = at + kAssetsEmpty.size() - 1;
  return Envelope{json.substr(0, split), json.substr(split)};
}

manifest::Summary CountSummary(std::span<const ManifestAssetSpan* const> assets, int64_t missing,
                               int64_t new_files) {
  manifest::Summary summary;
  summary.total = static_cast<int64_t>(assets.size());
  for (const ManifestAssetSpan* span : assets) {
    ++(span->video ? summary.videos : summary.images);
    ++(span->thumbnail ? summary.thumbnails : summary.no_thumbnail);
  }
  summary.new_files = new_files;
  summary.missing = missing;
  return summary;
}

std::string ThumbnailRevision(const SnapshotMember& member) {
  if (member.oriented_thumbnail) return "orientation-v1-" + std::string(member.rendition.digest);
  if (member.video_thumbnail) return "sdr-v2";
  return {};
}

// Fills `asset` in place: its texts and member list keep their storage from
// one asset to the next.
void FillManifestAsset(const state::AssetRecord& record, std::string_view device_id,
                       manifest::Asset& asset) {
  asset.ref.source_id = device_id;
  asset.ref.source_item_id = record.primary_file_id;
  asset.ref.revision = record.revision;
  asset.key = record.key;
  asset.kind = record.kind;
  asset.display_issue = record.display_issue;
  asset.groups = record.groups;
  asset.is_live_photo = record.is_live_photo;
  asset.time = record.taken_at;
  asset.time_source = record.time_source;
  const state::CameraFacts& camera = record.camera;
  if (!camera.make.empty() || !camera.model.empty() || !camera.lens.empty()) {
    asset.camera = manifest::Camera{camera.make, camera.model, camera.lens};
  } else {
    asset.camera.reset();
  }
  if (camera.location) {
    asset.gps = manifest::GeoPoint{camera.location->latitude, camera.location->longitude};
  } else {
    asset.gps.reset();
  }
  asset.content_kind = record.content_kind;
  asset.screen_recording = record.screen_recording;
  asset.members.resize(record.members.size());
}

void FillManifestMember(const state::MemberRecord& m, const SnapshotMember& indexed,
                        manifest::Member& out) {
  out.file_id = m.file_id;
  out.path = m.path;
  out.role = m.role;
  out.size = m.size;
  out.mod_time = m.mod_time;
  out.thumbnail = m.thumbnail;
  out.content_sha256 = m.sha256;
  out.width = m.width;
  out.height = m.height;
  out.duration_millis = m.duration_millis;
  out.thumb_error = m.thumb_error;
  out.thumbnail_revision = ThumbnailRevision(indexed);
}

// The role texts every catalog repeats are kept once.
std::string_view InternRole(base::TextArena& text, std::string_view role) {
  static constexpr std::string_view kRoles[] = {"still", "raw", "liveVideo", "video"};
  for (std::string_view known : kRoles) {
    if (role == known) return known;
  }
  return text.Add(role);
}

SnapshotMember IndexMember(Catalog& catalog, const state::AssetRecord& asset,
                           const state::MemberRecord& m, std::string_view asset_key,
                           std::string_view revision) {
  base::TextArena& text = catalog.text;
  SnapshotMember out;
  out.file_id = text.Add(m.file_id);
  out.revision = revision;
  out.rendition = {
      m.size,  m.mod_time, text.Add(m.sha256),
      m.width, m.height,   asset.kind == "image" && m.role != "liveVideo" && m.role != "video"};
  out.asset_key = asset_key;
  // A still's path is most often its asset's key: kept once.
  out.original = m.path == asset_key ? asset_key : text.Add(m.path);
  out.role = InternRole(text, m.role);
  const std::string thumb = base::PathBase(m.thumbnail);
  out.oriented_thumbnail =
      IsLowerHex64(m.sha256) && SpellsOut(thumb, {m.file_id, "-orientation-v1-", m.sha256, ".jpg"});
  out.video_thumbnail = SpellsOut(thumb, {m.file_id, "-sdr-v2.jpg"});
  if (asset.is_live_photo) {
    out.live_role = out.role;
    if (m.role == "liveVideo") {
      out.live_video_revision = text.Add(identity::Revision(m.size, m.mod_time, ""));
    }
  }
  return out;
}

// An image of exactly two stills (not a live photo, displayable) pairs its
// primary with the other still.
void NotePairedStill(std::span<SnapshotMember> members, const state::AssetRecord& asset) {
  if (asset.kind != "image" || asset.is_live_photo || !asset.display_issue.empty() ||
      asset.members.size() != 2 || asset.members[0].role != "still" ||
      asset.members[1].role != "still") {
    return;
  }
  for (size_t i = 0; i < 2; ++i) {
    if (asset.members[i].file_id == asset.primary_file_id) {
      members[i].paired_still = members[1 - i].file_id;
    }
  }
}

// The first asset that cannot be encoded explains why, in the manifest's words.
base::Error EncodeFailure(const manifest::Asset& asset) {
  manifest::Manifest one;
  one.assets.push_back(asset);
  auto encoded = manifest::EncodeManifest(one, false);
  return encoded ? base::Error::Fixed("json: unsupported value") : encoded.error();
}

}  // namespace

// Indexes and encodes the assets on a thread of its own while the store is
// read. The reading thread swaps each record it is handed into a batch (the
// store then refills the record it gets back), so nothing is copied on its
// way; full batches are worked through in order and come back to be filled
// again, so the records of a few batches are all that is ever allocated.
// Until Finish, the catalog is this thread's alone.
class CatalogBuilder::Worker {
 public:
  Worker(Catalog& catalog, manifest::Summary& summary) : catalog_(catalog), summary_(summary) {
    for (Batch& batch : batches_) free_.push_back(&batch);
    thread_ = std::jthread([this] { Run(); });
  }
  ~Worker() { Stop(); }

  // Takes the record's contents, leaving it one to refill. False once an
  // asset could not be encoded.
  bool Put(state::AssetRecord& record) {
    if (filling_ == nullptr) filling_ = TakeFree();
    if (filling_->size == filling_->records.size()) filling_->records.emplace_back();
    std::swap(filling_->records[filling_->size++], record);
    if (filling_->size == kBatchSize) Hand();
    std::lock_guard lock(mu_);
    return !error_;
  }
  // Works through what is left and ends the thread. The failure of the first
  // asset that could not be encoded, if any.
  base::Result<void> Finish() {
    if (filling_ != nullptr && filling_->size > 0) Hand();
    Stop();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr size_t kBatchSize = 256;
  struct Batch {
    std::vector<state::AssetRecord> records;  // reused: the first `size` are filled
    size_t size = 0;
  };

  Batch* TakeFree() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    Batch* batch = free_.front();
    free_.pop_front();
    return batch;
  }

  void Hand() {
    {
      std::lock_guard lock(mu_);
      full_.push_back(filling_);
    }
    filling_ = nullptr;
    changed_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    for (;;) {
      Batch* batch;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !full_.empty() || stopping_; });
        if (full_.empty()) return;  // stopping, and everything handed over is done
        batch = full_.front();
        full_.pop_front();
      }
      // After a failure batches are only given back, so the reader never waits.
      for (size_t i = 0; i < batch->size && !failed_; ++i) {
        if (auto added = Add(batch->records[i]); !added) {
          failed_ = true;
          std::lock_guard lock(mu_);
          error_ = added.error();
        }
      }
      batch->size = 0;
      {
        std::lock_guard lock(mu_);
        free_.push_back(batch);
      }
      changed_.notify_all();
    }
  }

  // Indexes one asset and appends its encoded bytes to the manifest.
  base::Result<void> Add(const state::AssetRecord& asset) {
    Catalog& catalog = catalog_;
    FillManifestAsset(asset, catalog.device_id, out_);
    const std::string_view key = catalog.text.Add(asset.key);
    const std::string_view revision = catalog.text.Add(asset.revision);
    const size_t first = catalog.members.size();
    bool thumbnail = false;
    for (size_t i = 0; i < asset.members.size(); ++i) {
      const state::MemberRecord& m = asset.members[i];
      const SnapshotMember& indexed =
          catalog.members.emplace_back(IndexMember(catalog, asset, m, key, revision));
      thumbnail = thumbnail || !m.thumbnail.empty();
      FillManifestMember(m, indexed, out_.members[i]);
    }
    NotePairedStill(std::span(catalog.members).subspan(first), asset);

    encoded_.Reset();
    manifest::EncodeAsset(encoded_, out_);
    if (!encoded_.Ok()) {
      return std::unexpected(base::Error::Wrap(EncodeFailure(out_), kEncodeFailed));
    }
    ManifestBytes& json = catalog.manifest_bytes;
    if (!catalog.asset_spans.empty()) json.Append(",");
    catalog.asset_spans.push_back({json.size(), encoded_.str().size(), asset.kind == "video",
                                   thumbnail, static_cast<uint32_t>(first),
                                   static_cast<uint32_t>(asset.members.size())});
    json.Append(encoded_.str());
    ++summary_.total;
    ++(asset.kind == "video" ? summary_.videos : summary_.images);
    ++(thumbnail ? summary_.thumbnails : summary_.no_thumbnail);
    return {};
  }

  // The worker thread's own, until Finish.
  Catalog& catalog_;
  manifest::Summary& summary_;
  manifest::Asset out_;
  base::JSONWriter encoded_;
  bool failed_ = false;

  std::array<Batch, 4> batches_;
  Batch* filling_ = nullptr;  // the reading thread's

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Batch*> free_;           // guarded by mu_
  std::deque<Batch*> full_;           // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::optional<base::Error> error_;  // guarded by mu_
  std::jthread thread_;
};

// The file's write buffer: large enough that writes are few.
constexpr size_t kSpillBuffer = 1 << 20;

ManifestBytes::~ManifestBytes() {
  if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), mapped_size_);
  if (fd_ >= 0) ::close(fd_);
}

void ManifestBytes::SpillTo(const std::string& dir) {
  // Unnamed from the start, so nothing is left behind whatever happens to the
  // process. A file system without unnamed files keeps the bytes in memory.
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) memory_.reserve(kSpillBuffer);
}

void ManifestBytes::Reserve(size_t size) {
  if (fd_ < 0) base::ReserveLarge(memory_, size);
}

void ManifestBytes::Append(std::string_view bytes) {
  size_ += bytes.size();
  if (fd_ >= 0 && memory_.size() + bytes.size() > kSpillBuffer) {
    if (auto flushed = Flush(); !flushed && !error_) error_ = flushed.error();
  }
  memory_.append(bytes);
}

Result<void> ManifestBytes::Flush() {
  std::string_view data = memory_;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::Os("write", "snapshot manifest", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  memory_.clear();
  return {};
}

Result<std::string_view> ManifestBytes::Finish() {
  if (fd_ < 0) return std::string_view(memory_);
  TRY(Flush());
  if (error_) return std::unexpected(*error_);
  void* data = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(base::Error::Os("mmap", "snapshot manifest", errno));
  }
  mapped_ = static_cast<const char*>(data);
  mapped_size_ = size_;
  // The mapping keeps the file; its buffer is of no further use.
  ::close(fd_);
  fd_ = -1;
  std::string().swap(memory_);
  return std::string_view(mapped_, mapped_size_);
}

void ManifestBytes::Unmap(std::string_view part) const {
  if (mapped_ == nullptr || part.empty()) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(part.data()) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(part.data() + part.size());
  // Advice only: at worst the pages stay resident until the kernel wants them.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

const SnapshotMember* Catalog::Member(std::string_view file_id) const {
  auto at = member_index.Find(file_id);
  return at ? &members[*at] : nullptr;
}

std::span<const SnapshotMember> Catalog::MembersOf(std::string_view asset_key) const {
  auto at = asset_index.Find(asset_key);
  if (!at) return {};
  return MembersOf(asset_spans[*at]);
}

state::ContentEntry ContentView::Entry(size_t i) const {
  const SnapshotMember& m = member(i);
  return state::ContentEntry{
      .remote_asset_id = std::string(m.file_id),
      // A member without a file record has the empty path, whose last element is ".".
      .filename = base::PathBase(m.original),
      .width = m.rendition.width,
      .height = m.rendition.height,
      .sha256 = std::string(m.rendition.digest),
      .resource_type = std::string(state::RoleOrStill(m.role)),
      .revision = std::string(m.revision),
  };
}

std::optional<size_t> ContentView::Find(std::string_view file_id) const {
  auto it = std::lower_bound(
      positions_->begin(), positions_->end(), file_id,
      [this](uint32_t at, std::string_view id) { return catalog_->members[at].file_id < id; });
  if (it == positions_->end() || catalog_->members[*it].file_id != file_id) return std::nullopt;
  return static_cast<size_t>(it - positions_->begin());
}

std::vector<manifest::RootInfo> RootsForManifest(const state::RootMap& roots) {
  std::vector<manifest::RootInfo> out;
  for (const auto& [name, dir] : roots) {  // a std::map: already sorted by name
    if (!name.empty()) out.push_back({name, dir});
  }
  return out;
}

CatalogBuilder::CatalogBuilder(std::string_view device_id, base::CancelToken stop,
                               std::string spill_dir)
    : catalog_(std::make_unique<Catalog>()),
      stop_(std::move(stop)),
      spill_dir_(std::move(spill_dir)) {
  catalog_->device_id = std::string(device_id);
}

CatalogBuilder::~CatalogBuilder() = default;

Result<void> CatalogBuilder::Head(state::CatalogSnapshotHead head) {
  Catalog& catalog = *catalog_;
  catalog.generation = head.generation;
  catalog.generated_at = head.generated_at;
  catalog.roots = std::move(head.roots);
  catalog.new_files = head.new_files;
  if (catalog.roots.size() == 1 && catalog.roots.begin()->first.empty()) {
    catalog.manifest_root = catalog.roots.begin()->second;
  }
  catalog.manifest_roots = RootsForManifest(catalog.roots);
  for (state::MissingRecord& m : head.missing) {
    catalog.missing.push_back({std::move(m.file_id), std::move(m.path)});
  }
  // The asset list comes before anything counted over it.
  auto envelope = EncodeEnvelope(catalog, {}, {});
  if (!envelope) return Fail(base::Error::Wrap(envelope.error(), kEncodeFailed));
  if (!spill_dir_.empty()) {
    catalog.manifest_bytes.SpillTo(spill_dir_);
  }
  catalog.manifest_bytes.Reserve(envelope->prefix.size() + envelope->suffix.size() +
                                 head.member_rows * kReservePerMember);
  catalog.manifest_bytes.Append(envelope->prefix);
  base::ReserveLarge(catalog.members, head.member_rows);
  catalog.asset_spans.reserve(head.asset_rows);
  worker_ = std::make_unique<Worker>(catalog, summary_);
  return {};
}

Result<void> CatalogBuilder::Asset(state::AssetRecord& asset) {
  if (asset.members.empty()) return {};
  if (stop_.IsCancelled()) return base::Fail("serve: 已停止");
  if (!worker_->Put(asset)) return Fail(worker_->Finish().error());
  return {};
}

Result<void> CatalogBuilder::Fail(base::Error error) {
  failed_ = true;
  return std::unexpected(std::move(error));
}

Result<std::shared_ptr<const Catalog>> CatalogBuilder::Finish() {
  Catalog& catalog = *catalog_;
  if (worker_ == nullptr) return base::Fail("serve: 目录快照未读完");
  auto worked = worker_->Finish();
  worker_.reset();
  if (!worked) {
    failed_ = true;
    return std::unexpected(worked.error());
  }
  manifest::Summary& summary = summary_;
  summary.new_files = catalog.new_files;
  summary.missing = static_cast<int64_t>(catalog.missing.size());
  Envelope envelope = TRY_WRAP(EncodeEnvelope(catalog, summary, catalog.missing), kEncodeFailed);
  catalog.manifest_bytes.Append(envelope.suffix);
  catalog.manifest_json = TRY_WRAP(catalog.manifest_bytes.Finish(), kEncodeFailed);

  // The indexes read their keys from the records rather than keep a copy.
  catalog.member_index = base::TextIndex(
      catalog.members.size(),
      [](const void* records, uint32_t i) {
        return static_cast<const Catalog*>(records)->members[i].file_id;
      },
      &catalog);
  catalog.asset_index = base::TextIndex(
      catalog.asset_spans.size(),
      [](const void* records, uint32_t i) {
        const Catalog& c = *static_cast<const Catalog*>(records);
        return c.members[c.asset_spans[i].first_member].asset_key;
      },
      &catalog);

  // In file id order. Sorting on the ids' first bytes read once (a number
  // each) settles nearly every comparison without reaching for the texts.
  struct Keyed {
    uint64_t head;  // the id's first eight bytes, big-endian, zero-padded
    uint32_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(catalog.members.size());
  for (uint32_t i = 0; i < catalog.members.size(); ++i) {
    const SnapshotMember& m = catalog.members[i];
    if (m.rendition.digest.empty()) continue;
    uint64_t head = 0;
    for (size_t b = 0; b < 8; ++b) {
      head = head << 8 | (b < m.file_id.size() ? static_cast<uint8_t>(m.file_id[b]) : 0);
    }
    keyed.push_back({head, i});
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    return catalog.members[a.at].file_id < catalog.members[b.at].file_id;
  });
  catalog.content.reserve(keyed.size());
  for (const Keyed& k : keyed) catalog.content.push_back(k.at);
  return std::shared_ptr<const Catalog>(std::move(catalog_));
}

Result<std::shared_ptr<const Catalog>> BuildCatalog(state::CatalogSnapshot record,
                                                    std::string_view device_id) {
  CatalogBuilder builder(device_id);
  size_t members = 0;
  for (const state::AssetRecord& asset : record.assets) members += asset.members.size();
  TRY(builder.Head({.generation = record.generation,
                    .roots = std::move(record.roots),
                    .generated_at = record.generated_at,
                    .missing = std::move(record.missing),
                    .new_files = record.new_files,
                    .asset_rows = record.assets.size(),
                    .member_rows = members}));
  for (state::AssetRecord& asset : record.assets) TRY(builder.Asset(asset));
  return builder.Finish();
}

namespace internal {

Result<std::string> AssembleManifest(const Catalog& catalog,
                                     const std::vector<const ManifestAssetSpan*>& assets,
                                     std::vector<manifest::Missing> missing, int64_t new_files) {
  manifest::Summary summary = CountSummary(assets, static_cast<int64_t>(missing.size()), new_files);
  Envelope envelope = TRY(EncodeEnvelope(catalog, summary, std::move(missing)));
  size_t size = envelope.prefix.size() + envelope.suffix.size();
  for (const ManifestAssetSpan* span : assets) size += span->length + 1;
  std::string out;
  base::ReserveLarge(out, size);
  out.append(envelope.prefix);
  std::string_view all = catalog.manifest_json;
  for (size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(all.substr(assets[i]->begin, assets[i]->length));
  }
  out.append(envelope.suffix);
  catalog.manifest_bytes.Unmap(all);
  return out;
}

}  // namespace internal
}  // namespace korvalin::serve
