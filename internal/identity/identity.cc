#include "internal/identity/identity.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/bulk.h"
#include "internal/base/path.h"
#include "internal/base/task_threads.h"

namespace korvalin::identity {
namespace {

// Size and modification second: the part of a fingerprint that can be
// indexed (the content hash only counts when both sides know it).
struct SizeAndTime {
  int64_t size;
  int64_t mod_time;
  bool operator==(const SizeAndTime&) const = default;
};

struct SizeAndTimeHash {
  size_t operator()(const SizeAndTime& key) const {
    size_t h = std::hash<int64_t>{}(key.size);
    return h ^ (std::hash<int64_t>{}(key.mod_time) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

bool SameContent(const RecordView& record, const Observation& observation) {
  return record.content_hash.empty() || observation.content_hash.empty() ||
         record.content_hash == observation.content_hash;
}

// Whether Normalize would return `path` unchanged.
bool IsNormal(std::string_view path) {
  return path.find('\\') == std::string_view::npos && base::IsPlainCleanPath(path);
}

std::string NormalizedCopy(std::string_view path) {
  return IsNormal(path) ? std::string(path) : Normalize(path);
}

// Positions 0..n-1 in the order of their keys, equal keys by position.
template <typename Key>
std::vector<uint32_t> SortedOrder(size_t n, const Key& key) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  const auto by_key = [&key](uint32_t a, uint32_t b) { return key(a) < key(b); };
  if (!std::is_sorted(order.begin(), order.end(), by_key)) {
    std::stable_sort(order.begin(), order.end(), by_key);
  }
  return order;
}

// Below this many records their paths and ids are seen to on the calling
// thread.
constexpr size_t kParallelFrom = 16384;
constexpr int kThreads = 4;

// Runs `work(begin, end)` over [0, count), in a few ranges side by side on
// `threads` when there are any.
void InRanges(base::TaskThreads* threads, size_t count,
              const std::function<void(size_t begin, size_t end)>& work) {
  if (threads == nullptr) {
    work(0, count);
    return;
  }
  const size_t ranges = threads->size();
  threads->RunOnAll([&](size_t t) { work(count * t / ranges, count * (t + 1) / ranges); });
}

}  // namespace

std::string Revision(int64_t size, int64_t mod_time, std::string_view content_hash) {
  // Made for every file of a rescan: written in place rather than formatted.
  std::array<char, 24> size_text;
  std::array<char, 24> time_text;
  const std::string_view size_digits(
      size_text.data(),
      std::to_chars(size_text.data(), size_text.data() + size_text.size(), size).ptr);
  const std::string_view time_digits(
      time_text.data(),
      std::to_chars(time_text.data(), time_text.data() + time_text.size(), mod_time).ptr);
  std::string revision;
  revision.reserve(size_digits.size() + time_digits.size() + 2 + content_hash.size());
  revision.append(size_digits).append(1, '-').append(time_digits).append(1, '-');
  revision.append(content_hash);
  return revision;
}

std::string Normalize(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return base::CleanPath(slashed);
}

bool IsNormalized(std::string_view path) { return IsNormal(path); }

void RecordTable::Add(const RecordView& record) {
  rows_.push_back({.file_id = text_->AddRef(record.file_id),
                   .path = text_->AddRef(record.path),
                   .content_hash = text_->AddRef(record.content_hash),
                   .size = record.size,
                   .mod_time = record.mod_time});
}

RecordView RecordTable::operator[](size_t at) const {
  const Row& row = rows_[at];
  return {.file_id = text_->View(row.file_id),
          .path = text_->View(row.path),
          .size = row.size,
          .mod_time = row.mod_time,
          .content_hash = text_->View(row.content_hash)};
}

Decisions Decide(const RecordTable& records, std::span<const Observation> observations,
                 const IDGenerator& new_id) {
  return Decide(
      records, observations.size(),
      [](const void* list, uint32_t i) { return static_cast<const Observation*>(list)[i]; },
      observations.data(), new_id);
}

Decisions Decide(const RecordTable& records, size_t count, ObservationOf observation_of,
                 const void* list, const IDGenerator& new_id) {
  // Both sides usually come sorted by path and already normalized (the walk
  // and the catalog both are), so identities are matched in one merge over
  // them rather than by a lookup per file.
  const size_t n = count;
  // For a large library the records' paths are checked and their ids looked
  // up on a few threads.
  std::optional<base::TaskThreads> own_threads;
  if (records.size() >= kParallelFrom) own_threads.emplace(kThreads);
  base::TaskThreads* threads = own_threads ? &*own_threads : nullptr;

  // Both sides' paths as normalized: views of their own where normalizing
  // changes nothing, which is nearly always, else of a copy.
  std::deque<std::string> renamed;  // stable addresses for the views
  std::vector<std::string_view> observed_paths(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view path = observation_of(list, static_cast<uint32_t>(i)).path;
    observed_paths[i] = IsNormal(path) ? path : renamed.emplace_back(Normalize(path));
  }
  // Stable, so observations that normalize alike keep their input order.
  std::vector<uint32_t> observed =
      SortedOrder(n, [&observed_paths](uint32_t i) { return observed_paths[i]; });

  std::vector<std::string_view> record_paths(records.size());
  std::vector<uint8_t> abnormal(records.size());
  InRanges(threads, records.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (IsNormal(records.Path(i))) {
        record_paths[i] = records.Path(i);
      } else {
        abnormal[i] = 1;
      }
    }
  });
  for (size_t i = 0; i < records.size(); ++i) {
    if (abnormal[i] != 0) record_paths[i] = renamed.emplace_back(Normalize(records.Path(i)));
  }
  abnormal = decltype(abnormal)();
  const std::vector<uint32_t> by_path =
      SortedOrder(records.size(), [&record_paths](uint32_t i) { return record_paths[i]; });

  // IDs handed to some observation, marked at the first record holding the
  // id. A record is claimed at most once: a second file at the same
  // normalized path must not share the first one's id.
  // The index is given back once each record knows its slot.
  std::vector<uint32_t> id_slot(records.size());
  {
    const base::TextIndex id_index(
        records.size(),
        [](const void* list, uint32_t i) -> std::string_view {
          return static_cast<const RecordTable*>(list)->FileID(i);
        },
        &records);
    InRanges(threads, records.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) id_slot[i] = *id_index.Find(records.FileID(i));
    });
  }
  std::vector<bool> claimed(records.size());
  const auto is_claimed = [&](size_t record) { return claimed[id_slot[record]]; };

  // Made in path order: the decision of observation observed[k] is files[k].
  Decisions result;
  result.files.resize(n);
  std::vector<size_t> unassigned;
  size_t at = 0;  // in by_path
  for (size_t k = 0; k < n; ++k) {
    Decision& decision = result.files[k];
    decision.observation = observed[k];
    const std::string_view path = observed_paths[observed[k]];
    while (at < by_path.size() && record_paths[by_path[at]] < path) ++at;
    // When two records normalize to one path, the later one in the list wins.
    size_t last = at;
    while (last + 1 < by_path.size() && record_paths[by_path[last + 1]] == path) ++last;
    const bool found = at < by_path.size() && record_paths[by_path[at]] == path;
    if (found && !is_claimed(by_path[last])) {
      claimed[id_slot[by_path[last]]] = true;
      decision.id = by_path[last];
    } else {
      unassigned.push_back(k);
    }
  }
  // Only the decisions and the claims are needed from here on. Assigned
  // fresh objects: `= {}` would pick a vector's list assignment, which keeps
  // its capacity.
  observed_paths = decltype(observed_paths)();
  observed = decltype(observed)();
  record_paths = decltype(record_paths)();
  renamed = decltype(renamed)();

  if (!unassigned.empty()) {
    // Unclaimed records, in input order, indexed by size and second so that
    // a large move does not compare every new file with every vanished one.
    std::unordered_map<SizeAndTime, std::vector<size_t>, SizeAndTimeHash> candidates;
    for (size_t i = 0; i < records.size(); ++i) {
      if (is_claimed(i)) continue;
      const RecordView record = records[i];
      candidates[{record.size, record.mod_time}].push_back(i);
    }

    for (size_t k : unassigned) {
      Decision& decision = result.files[k];
      const Observation observation = observation_of(list, decision.observation);
      size_t match = 0;
      int matches = 0;
      auto bucket = candidates.find({observation.size, observation.mod_time});
      if (bucket != candidates.end()) {
        for (size_t index : bucket->second) {
          if (is_claimed(index) || !SameContent(records[index], observation)) continue;
          match = index;
          if (++matches > 1) break;
        }
      }
      // An ambiguous fingerprint proves nothing: the file starts a new
      // identity and the candidates stay available to later files.
      if (matches == 1) {
        decision.id = static_cast<uint32_t>(match);
        decision.moved = true;
        claimed[id_slot[match]] = true;
      } else {
        decision.id = static_cast<uint32_t>(result.fresh_ids.size());
        decision.fresh = true;
        result.fresh_ids.push_back(new_id());
      }
    }
  }

  // By normalized path, records of one path in input order.
  for (uint32_t i : by_path) {
    if (!is_claimed(i)) result.removed.push_back(i);
  }
  return result;
}

Reconciliation Reconcile(const std::vector<Record>& records,
                         const std::vector<Observation>& observations, const IDGenerator& new_id) {
  RecordTable table;
  table.Reserve(records.size());
  for (const Record& record : records) {
    table.Add({.file_id = record.file_id,
               .path = record.path,
               .size = record.size,
               .mod_time = record.mod_time,
               .content_hash = record.content_hash});
  }
  Decisions decisions = Decide(table, observations, new_id);
  Reconciliation result;
  result.assignments.reserve(decisions.files.size());
  for (const Decision& decision : decisions.files) {
    const Observation& observation = observations[decision.observation];
    result.assignments.push_back({
        .path = NormalizedCopy(observation.path),
        .file_id = decision.fresh ? std::move(decisions.fresh_ids[decision.id])
                                  : records[decision.id].file_id,
        .moved = decision.moved,
        .revision = Revision(observation.size, observation.mod_time, observation.content_hash),
    });
  }
  result.fresh_ids = static_cast<int>(decisions.fresh_ids.size());
  result.removed.reserve(decisions.removed.size());
  for (uint32_t i : decisions.removed) {
    Record& removed = result.removed.emplace_back(records[i]);
    removed.path = NormalizedCopy(removed.path);
  }
  return result;
}

}  // namespace korvalin::identity
