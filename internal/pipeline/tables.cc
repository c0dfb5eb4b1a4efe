#include "internal/pipeline/tables.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/path.h"

namespace korvalin::pipeline {
namespace {

constexpr std::string_view kThumbnailDir = "thumbnails";

template <typename T>
const T* LowerBound(const std::vector<T>& sorted, std::string_view path,
                    std::string_view (*key)(const T&)) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                             [key](const T& item, std::string_view p) { return key(item) < p; });
  if (it == sorted.end() || key(*it) != path) return nullptr;
  return &*it;
}

std::string_view EntryPath(const scan::FileEntry& entry) { return entry.rel_path; }

// Runs fn(begin, end) over slices of [0, n) at once, on threads of their own
// but the first: the lookups of a large library's files and members, which
// would otherwise keep one core busy while the others wait.
template <typename Fn>
void InSlices(size_t n, const Fn& fn) {
  constexpr size_t kMinSlice = 16384;
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t slices = std::clamp<size_t>(n / kMinSlice, 1, cores);
  std::vector<std::jthread> threads;
  for (size_t s = 1; s < slices; ++s) {
    threads.emplace_back([&fn, n, s, slices] { fn(n * s / slices, n * (s + 1) / slices); });
  }
  fn(0, n / slices);
}

bool StatOk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

RunFiles::RunFiles(std::vector<scan::FileEntry> entries, const identity::Decisions& decisions,
                   const identity::RecordTable& previous)
    : entries_(std::move(entries)) {
  // Walks of several roots come one root after the other: sorted here, the
  // observations' places following their entries.
  const auto by_path = [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; };
  std::vector<uint32_t> place;  // of walked entry i after the sort; empty: unmoved
  if (!std::is_sorted(entries_.begin(), entries_.end(), by_path)) {
    std::vector<uint32_t> order(entries_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
      return entries_[a].rel_path < entries_[b].rel_path;
    });
    std::vector<scan::FileEntry> sorted;
    sorted.reserve(entries_.size());
    place.resize(entries_.size());
    for (size_t k = 0; k < order.size(); ++k) {
      place[order[k]] = static_cast<uint32_t>(k);
      sorted.push_back(std::move(entries_[order[k]]));
    }
    entries_ = std::move(sorted);
  }

  // The texts are copied on this thread, into one arena.
  files_.resize(decisions.files.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    const identity::Decision& decision = decisions.files[i];
    Identified& file = files_[i];
    file.walked = place.empty() ? decision.observation : place[decision.observation];
    const std::string_view walked_path = entries_[file.walked].rel_path;
    if (!identity::IsNormalized(walked_path)) {
      file.path = text_->AddRef(identity::Normalize(walked_path));
    }
    file.file_id = text_->AddRef(decision.fresh ? decisions.fresh_ids[decision.id]
                                                : previous.FileID(decision.id));
  }
  // Both lists are by path, so nearly every file meets its entry in one pass
  // per slice; a normalized path that sorts elsewhere than its walked one is
  // looked up.
  InSlices(files_.size(), [&](size_t begin, size_t end) {
    if (begin == end) return;
    size_t at = static_cast<size_t>(
        std::lower_bound(
            entries_.begin(), entries_.end(), PathOf(files_[begin]),
            [](const scan::FileEntry& e, std::string_view p) { return e.rel_path < p; }) -
        entries_.begin());
    for (size_t i = begin; i < end; ++i) {
      const identity::Decision& decision = decisions.files[i];
      Identified& file = files_[i];
      const std::string_view path = PathOf(file);
      while (at < entries_.size() && entries_[at].rel_path < path) ++at;
      const scan::FileEntry* entry =
          at < entries_.size() && entries_[at].rel_path == path ? &entries_[at] : Entry(path);
      file.entry = entry == nullptr ? kNone : static_cast<uint32_t>(entry - entries_.data());
      if (decision.fresh) continue;
      const identity::RecordView prev = previous[decision.id];
      file.unchanged = entry != nullptr && prev.size == entry->size &&
                       prev.mod_time == entry->mod_time.time_since_epoch().count();
      const int64_t size = entry != nullptr ? entry->size : 0;
      const int64_t mod_time = entry != nullptr ? entry->mod_time.time_since_epoch().count() : 0;
      file.as_is = prev.path == path && prev.size == size && prev.mod_time == mod_time &&
                   prev.content_hash.empty();
    }
  });
}

AssignedFile RunFiles::File(size_t at) const {
  const Identified& file = files_[at];
  return {
      .path = PathOf(file), .file_id = text_->View(file.file_id), .at = static_cast<uint32_t>(at)};
}

const scan::FileEntry* RunFiles::Entry(std::string_view path) const {
  return LowerBound(entries_, path, &EntryPath);
}

std::optional<AssignedFile> RunFiles::Assigned(std::string_view path) const {
  const auto it = std::lower_bound(
      files_.begin(), files_.end(), path,
      [this](const Identified& file, std::string_view p) { return PathOf(file) < p; });
  if (it == files_.end() || PathOf(*it) != path) return std::nullopt;
  return File(static_cast<size_t>(it - files_.begin()));
}

std::string RunFiles::Revision(const AssignedFile& assigned) const {
  const scan::FileEntry& walked = entries_[files_[assigned.at].walked];
  return identity::Revision(walked.size, walked.mod_time.time_since_epoch().count(), "");
}

base::Result<std::unique_ptr<StoredCatalog>> StoredCatalog::Read(
    state::Store& store, const std::function<void(StoredCatalog&)>& beside_index, size_t ranges) {
  auto catalog = std::make_unique<StoredCatalog>();
  catalog->ranges_ = ranges;
  TRY(store.VisitScanBasis(*catalog));
  catalog->JoinRanges();
  std::thread beside;
  if (beside_index) beside = std::thread([&beside_index, &catalog] { beside_index(*catalog); });
  catalog->Index();
  if (beside.joinable()) beside.join();
  return catalog;
}

base::TextRef StoredCatalog::Texts::Intern(std::string_view value) {
  // The texts every catalog repeats are kept once.
  static constexpr std::string_view kCommon[] = {
      "still",       "raw",   "liveVideo", "video",    "image",       "exif",       "container",
      "mtime-guess", "photo", "phash-v1",  "photokit", "backup-date", "screenshot",
  };
  for (const auto& [known, ref] : common) {
    if (value == known) return ref;
  }
  const base::TextRef ref = arena.AddRef(value);
  if (std::find(std::begin(kCommon), std::end(kCommon), value) != std::end(kCommon)) {
    common.emplace_back(arena.View(ref), ref);
  }
  return ref;
}

namespace {

// A reference to `value` inside the text of `holder` when it is there, else
// to a copy.
base::TextRef Within(base::TextArena& text, base::TextRef holder, std::string_view value) {
  const size_t at = value.empty() ? std::string_view::npos : text.View(holder).find(value);
  return at == std::string_view::npos ? text.AddRef(value) : text.Part(holder, at, value.size());
}

}  // namespace

void StoredCatalog::Counts(size_t assets, size_t members) {
  // What Unwritten leaves unwritten is a row nonetheless.
  static_assert(std::is_aggregate_v<AssetRow> && std::is_trivially_destructible_v<AssetRow>);
  static_assert(std::is_aggregate_v<MemberRow> && std::is_trivially_destructible_v<MemberRow>);
  base::ReserveLarge(assets_, assets);
  base::ReserveLarge(members_, members);
  base::ReserveLarge(owners_, members);
}

base::Result<void> StoredCatalog::Asset(const state::AssetRecord& row, std::string_view groups_json,
                                        std::string_view software_read) {
  FillAsset(assets_.emplace_back(), text_, row, groups_json, software_read);
  return {};
}

base::Result<void> StoredCatalog::Member(const state::MemberRecord& row) {
  FillMember(members_.emplace_back(), member_text_, row);
  owners_.push_back(owner_text_->Add(row.asset_key));
  return {};
}

size_t StoredCatalog::Ranges(size_t rows) {
  if (ranges_ != 0) return ranges_;
  constexpr size_t kRowsPerRange = 32768;
  return std::clamp<size_t>(rows / kRowsPerRange, 1, ReadRanges());
}

size_t ReadRanges() {
  // Three ranges of a table read about as fast as the walk beside them; more
  // connections would mostly take cores from the walk.
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(cores / 2, 2, 4) - 1;
}

void StoredCatalog::Split(std::span<const size_t> assets, std::span<const size_t> members) {
  // Counts reserved room for every row; each range writes its own.
  const auto place = [](std::span<const size_t> rows, auto& table,
                        std::vector<std::unique_ptr<Range>>& ranges) {
    size_t first = 0;
    for (const size_t count : rows) {
      auto& range = ranges.emplace_back(std::make_unique<Range>());
      range->first = range->next = static_cast<uint32_t>(first);
      first += count;
    }
    table.resize(first);
  };
  place(assets, assets_, asset_ranges_);
  place(members, members_, member_ranges_);
  owners_.resize(members_.size());
}

base::Result<void> StoredCatalog::AssetIn(size_t at, const state::AssetRecord& row,
                                          std::string_view groups_json,
                                          std::string_view software_read) {
  Range& range = *asset_ranges_[at];
  FillAsset(assets_[range.next++], range.text, row, groups_json, software_read);
  return {};
}

base::Result<void> StoredCatalog::MemberIn(size_t at, const state::MemberRecord& row) {
  Range& range = *member_ranges_[at];
  owners_[range.next] = range.owner_text.Add(row.asset_key);
  FillMember(members_[range.next++], range.text, row);
  return {};
}

void StoredCatalog::FillAsset(AssetRow& asset, Texts& texts, const state::AssetRecord& row,
                              std::string_view groups_json, std::string_view software_read) {
  asset = AssetRow{};
  base::TextArena& text = texts.arena;
  asset.key = text.AddRef(row.key);
  asset.revision = text.AddRef(row.revision);
  asset.primary_file_id = text.AddRef(row.primary_file_id);
  asset.kind = texts.Intern(row.kind);
  asset.time_source = texts.Intern(row.time_source);
  asset.make = text.AddRef(row.camera.make);
  asset.model = text.AddRef(row.camera.model);
  asset.lens = text.AddRef(row.camera.lens);
  asset.software = text.AddRef(row.camera.software);
  asset.content_kind = texts.Intern(row.content_kind);
  asset.display_issue = texts.Intern(row.display_issue);
  asset.taken_at = row.taken_at;
  if (row.camera.location) {
    asset.location = *row.camera.location;
    asset.has_location = true;
  }
  asset.is_live_photo = row.is_live_photo;
  asset.screen_recording = row.screen_recording;
  asset.groups_empty = groups_json == "[]";
  asset.software_read = !software_read.empty() && software_read == row.revision;
}

void StoredCatalog::FillMember(MemberRow& member, Texts& texts, const state::MemberRecord& row) {
  member = MemberRow{};
  base::TextArena& text = texts.arena;
  member.thumbnail = text.AddRef(row.thumbnail);
  // A still's thumbnail name holds its file id and digest: kept once.
  member.file_id = Within(text, member.thumbnail, row.file_id);
  member.role = texts.Intern(row.role);
  member.sha256 = Within(text, member.thumbnail, row.sha256);
  member.thumb_error = text.AddRef(row.thumb_error);
  member.phash_version = texts.Intern(row.phash_version);
  member.width = row.width;
  member.height = row.height;
  member.duration_millis = row.duration_millis;
  member.ahash = row.ahash;
  member.dhash = row.dhash;
  member.block_means = row.block_means;
}

void StoredCatalog::JoinRanges() {
  // The arenas are joined here, their rows' references shifted on a thread
  // per range. The members' asset keys stay where they are until Index().
  std::vector<std::jthread> shifts;
  auto join = [&shifts](const std::vector<std::unique_ptr<Range>>& ranges, auto& rows,
                        base::TextArena& into, auto refs) {
    for (size_t r = 0; r < ranges.size(); ++r) {
      const uint32_t begin = ranges[r]->first;
      const uint32_t end =
          r + 1 < ranges.size() ? ranges[r + 1]->first : static_cast<uint32_t>(rows.size());
      const base::TextArena::Shift shift = into.Absorb(ranges[r]->text.arena);
      shifts.emplace_back([&rows, refs, shift, begin, end] {
        for (uint32_t i = begin; i < end; ++i) {
          for (base::TextRef* ref : refs(rows[i])) *ref = shift(*ref);
        }
      });
    }
  };
  join(asset_ranges_, assets_, text_.arena, [](AssetRow& a) {
    return std::array{&a.key,         &a.revision,     &a.primary_file_id, &a.kind,
                      &a.time_source, &a.make,         &a.model,           &a.lens,
                      &a.software,    &a.content_kind, &a.display_issue};
  });
  join(member_ranges_, members_, member_text_.arena, [](MemberRow& m) {
    return std::array{&m.file_id,   &m.role,        &m.sha256,
                      &m.thumbnail, &m.thumb_error, &m.phash_version};
  });
  asset_ranges_ = decltype(asset_ranges_)();
}

void StoredCatalog::Index() {
  // The members by file id, beside the assets by key (each member's asset is
  // set there; the ids are only read here). The indexes read their keys
  // from the rows rather than hold views of them.
  std::thread ids([this] {
    member_index_ = base::TextIndex(
        members_.size(),
        [](const void* catalog, uint32_t i) {
          const auto* self = static_cast<const StoredCatalog*>(catalog);
          return self->MemberText(self->members_[i].file_id);
        },
        this);
  });
  asset_index_ = base::TextIndex(
      assets_.size(),
      [](const void* catalog, uint32_t i) {
        const auto* self = static_cast<const StoredCatalog*>(catalog);
        return self->AssetText(self->assets_[i].key);
      },
      this);
  InSlices(members_.size(), [this](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (auto at = asset_index_.Find(owners_[i])) members_[i].asset = *at;
    }
  });
  owners_ = decltype(owners_)();
  owner_text_.reset();
  member_ranges_ = decltype(member_ranges_)();

  // The members by asset, placed by counting (most assets have one member),
  // then each asset's by file id.
  for (const MemberRow& member : members_) {
    if (member.asset != kNoAsset) ++assets_[member.asset].count;
  }
  uint32_t placed = 0;
  for (AssetRow& asset : assets_) {
    if (asset.count > 0) asset.first = placed;
    placed += asset.count;
  }
  member_order_.resize(placed);
  std::vector<uint32_t> next(assets_.size());
  for (uint32_t i = 0; i < members_.size(); ++i) {
    const uint32_t at = members_[i].asset;
    if (at != kNoAsset) member_order_[assets_[at].first + next[at]++] = i;
  }
  next = decltype(next)();
  for (const AssetRow& asset : assets_) {
    if (asset.count < 2) continue;
    const auto first = member_order_.begin() + asset.first;
    std::sort(first, first + asset.count, [this](uint32_t a, uint32_t b) {
      return MemberText(members_[a].file_id) < MemberText(members_[b].file_id);
    });
  }

  ids.join();
}

void StoredCatalog::NoteThumbnails(const std::string& out_dir, const ThumbnailListing& listing) {
  std::vector<std::string_view> thumbnails(members_.size());
  for (size_t i = 0; i < members_.size(); ++i) thumbnails[i] = MemberText(members_[i].thumbnail);
  const std::vector<bool> present = ThumbnailsPresent(out_dir, thumbnails, &listing);
  for (size_t i = 0; i < members_.size(); ++i) members_[i].thumbnail_present = present[i];
}

StoredMember StoredCatalog::member(uint32_t at) const {
  const MemberRow& row = members_[at];
  return StoredMember{
      .file_id = MemberText(row.file_id),
      .role = MemberText(row.role),
      .sha256 = MemberText(row.sha256),
      .thumbnail = MemberText(row.thumbnail),
      .thumb_error = MemberText(row.thumb_error),
      .phash_version = MemberText(row.phash_version),
      .width = row.width,
      .height = row.height,
      .duration_millis = row.duration_millis,
      .ahash = row.ahash,
      .dhash = row.dhash,
      .block_means = row.block_means,
      .asset = row.asset,
      .thumbnail_present = row.thumbnail_present,
  };
}

StoredAsset StoredCatalog::asset(uint32_t at) const {
  const AssetRow& row = assets_[at];
  return StoredAsset{
      .key = AssetText(row.key),
      .revision = AssetText(row.revision),
      .primary_file_id = AssetText(row.primary_file_id),
      .kind = AssetText(row.kind),
      .time_source = AssetText(row.time_source),
      .make = AssetText(row.make),
      .model = AssetText(row.model),
      .lens = AssetText(row.lens),
      .software = AssetText(row.software),
      .content_kind = AssetText(row.content_kind),
      .display_issue = AssetText(row.display_issue),
      .taken_at = row.taken_at,
      .location = row.has_location ? std::optional(row.location) : std::nullopt,
      .is_live_photo = row.is_live_photo,
      .screen_recording = row.screen_recording,
      .groups_empty = row.groups_empty,
      .software_read = row.software_read,
      .first = row.first,
      .count = row.count,
  };
}

std::optional<StoredMember> StoredCatalog::FindMember(std::string_view file_id) const {
  auto at = member_index_.Find(file_id);
  if (!at) return std::nullopt;
  return member(*at);
}

std::optional<StoredAsset> StoredCatalog::FindAsset(std::string_view key) const {
  auto at = asset_index_.Find(key);
  if (!at) return std::nullopt;
  return asset(*at);
}

state::ProcessedMember StoredCatalog::Processed(const StoredMember& m) {
  return state::ProcessedMember{
      .sha256 = std::string(m.sha256),
      .width = m.width,
      .height = m.height,
      .duration_millis = m.duration_millis,
      .thumbnail = std::string(m.thumbnail),
      .thumb_error = std::string(m.thumb_error),
      .ahash = m.ahash,
      .dhash = m.dhash,
      .block_means = m.block_means,
      .phash_version = std::string(m.phash_version),
  };
}

state::AssetFacts StoredCatalog::Facts(const StoredAsset& a) {
  return state::AssetFacts{
      .taken_at = a.taken_at,
      .time_source = std::string(a.time_source),
      .camera = {.make = std::string(a.make),
                 .model = std::string(a.model),
                 .lens = std::string(a.lens),
                 .software = std::string(a.software),
                 .location = a.location},
      .content_kind = std::string(a.content_kind),
      .screen_recording = a.screen_recording,
  };
}

void ListThumbnails(const std::string& out_dir, ThumbnailListing& into, bool index) {
  const std::string dir = base::PathJoin(out_dir, kThumbnailDir);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  into.opened = true;
  while (const dirent* entry = ::readdir(listing)) {
    into.names.push_back(into.text.Add(entry->d_name));
    into.types.push_back(entry->d_type);
  }
  ::closedir(listing);
  if (index) {
    into.index = base::TextIndex(into.names);
    into.indexed = true;
  }
}

std::vector<bool> ThumbnailsPresent(const std::string& out_dir,
                                    std::span<const std::string_view> thumbnails,
                                    const ThumbnailListing* listed) {
  std::vector<bool> present(thumbnails.size(), false);
  const std::string prefix = std::string(kThumbnailDir) + "/";
  // The name of a thumbnail directly inside the thumbnail directory, which
  // a listing of it can answer for; empty for any other.
  const auto simple_name = [&prefix](std::string_view path) -> std::string_view {
    std::string_view name = path.starts_with(prefix) ? path.substr(prefix.size()) : "";
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
    return name;
  };
  if (listed != nullptr && listed->indexed) {
    // Each thumbnail looked up in the indexed listing, on a few threads: a
    // rescan asks for every member's. What the listing cannot settle is
    // read on its own below.
    enum : uint8_t { kNone, kOther, kUnlisted, kListed, kUnsure };
    std::vector<uint8_t> how(thumbnails.size(), kNone);
    InSlices(thumbnails.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (thumbnails[i].empty()) continue;
        const std::string_view name = simple_name(thumbnails[i]);
        if (name.empty()) {
          how[i] = kOther;
          continue;
        }
        how[i] = kUnlisted;
        if (!listed->opened) continue;
        if (const std::optional<uint32_t> at = listed->index.Find(name)) {
          // A name listed but not followed (a link, or a file system that
          // gives no type) is read on its own.
          const unsigned char type = listed->types[*at];
          how[i] = type == DT_REG || type == DT_DIR ? kListed : kUnsure;
        }
      }
    });
    // The listing answers for the directory's names when it could be read
    // and the first name it found can be read too (else the directory cannot
    // be searched, and every name is read on its own).
    const auto found = std::find(how.begin(), how.end(), kListed);
    const bool trusted =
        listed->opened &&
        (found == how.end() ||
         StatOk(base::PathJoin(out_dir, thumbnails[static_cast<size_t>(found - how.begin())])));
    for (size_t i = 0; i < how.size(); ++i) {
      const bool read = how[i] == kOther || how[i] == kUnsure ||
                        (!trusted && (how[i] == kListed || how[i] == kUnlisted));
      if (read) {
        present[i] = StatOk(base::PathJoin(out_dir, thumbnails[i]));
      } else {
        present[i] = how[i] == kListed;
      }
    }
    return present;
  }

  // The simple names, to be met by the listing; names[k] is thumbnails[of[k]].
  std::vector<std::string_view> names;
  std::vector<uint32_t> of;
  std::vector<uint32_t> others;
  for (uint32_t i = 0; i < thumbnails.size(); ++i) {
    std::string_view path = thumbnails[i];
    if (path.empty()) continue;
    const std::string_view name = simple_name(path);
    if (name.empty()) {
      others.push_back(i);
    } else {
      names.push_back(name);
      of.push_back(i);
    }
  }

  // A name listed but not followed (a link, or a file system that gives no
  // type) is read on its own, as is every name when the directory cannot be
  // searched.
  std::vector<uint32_t> unsure;
  const auto meet = [&present, &unsure](uint32_t thumbnail, unsigned char type) {
    if (type == DT_REG || type == DT_DIR) {
      present[thumbnail] = true;
    } else {
      unsure.push_back(thumbnail);
    }
  };
  bool readable = false;
  if (!names.empty()) {
    // Without a listing given, the directory is read beside the index of
    // the names being built.
    ThumbnailListing own;
    std::thread reader;
    if (listed == nullptr) {
      reader = std::thread([&out_dir, &own] { ListThumbnails(out_dir, own); });
      listed = &own;
    }
    // The index finds a name's first place; the places of a name listed
    // more than once are chained from there.
    constexpr uint32_t kEnd = UINT32_MAX;
    const base::TextIndex index(names);
    std::vector<uint32_t> same(names.size(), kEnd);
    for (uint32_t k = 0; k < names.size(); ++k) {
      const uint32_t first = *index.Find(names[k]);
      if (first != k) {
        same[k] = same[first];
        same[first] = k;
      }
    }
    if (reader.joinable()) reader.join();
    readable = listed->opened;
    for (size_t i = 0; readable && i < listed->names.size(); ++i) {
      const std::optional<uint32_t> first = index.Find(listed->names[i]);
      if (!first) continue;
      for (uint32_t k = *first; k != kEnd; k = same[k]) meet(of[k], listed->types[i]);
    }
  }
  if (!readable) {
    others.insert(others.end(), of.begin(), of.end());
  } else {
    auto found = std::find(present.begin(), present.end(), true);
    if (found != present.end() &&
        !StatOk(base::PathJoin(out_dir, thumbnails[found - present.begin()]))) {
      for (uint32_t i : of) {
        present[i] = false;
        others.push_back(i);
      }
    } else {
      others.insert(others.end(), unsure.begin(), unsure.end());
    }
  }
  for (uint32_t i : others) present[i] = StatOk(base::PathJoin(out_dir, thumbnails[i]));
  return present;
}

}  // namespace korvalin::pipeline
