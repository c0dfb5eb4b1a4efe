#include "internal/identity/identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/path.h"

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

bool SameContent(const Record& record, const Observation& observation) {
  return record.content_hash.empty() || observation.content_hash.empty() ||
         record.content_hash == observation.content_hash;
}

constexpr auto kByPath = [](const auto& a, const auto& b) { return a.path < b.path; };

}  // namespace

std::string Revision(int64_t size, int64_t mod_time, std::string_view content_hash) {
  return fmt::format("{}-{}-{}", size, mod_time, content_hash);
}

std::string Normalize(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return base::CleanPath(slashed);
}

Reconciliation Reconcile(const std::vector<Record>& records,
                         const std::vector<Observation>& observations, const IDGenerator& new_id) {
  std::vector<Observation> observed(observations);
  for (Observation& observation : observed) observation.path = Normalize(observation.path);
  // Stable, so observations that normalize alike keep their input order.
  std::stable_sort(observed.begin(), observed.end(), kByPath);

  std::vector<std::string> record_paths;
  record_paths.reserve(records.size());
  // When two records normalize to one path, the later one in the list wins.
  std::unordered_map<std::string_view, size_t> record_by_path;
  for (size_t i = 0; i < records.size(); ++i) record_paths.push_back(Normalize(records[i].path));
  for (size_t i = 0; i < records.size(); ++i) record_by_path.insert_or_assign(record_paths[i], i);

  // IDs handed to some observation. A record is claimed at most once: a second
  // file at the same normalized path must not share the first one's id.
  std::unordered_set<std::string_view> claimed;

  Reconciliation result;
  result.assignments.reserve(observed.size());
  std::vector<size_t> unassigned;
  for (size_t i = 0; i < observed.size(); ++i) {
    const Observation& observation = observed[i];
    Assignment& assignment = result.assignments.emplace_back();
    assignment.path = observation.path;
    auto found = record_by_path.find(observation.path);
    if (found != record_by_path.end() && claimed.insert(records[found->second].file_id).second) {
      assignment.file_id = records[found->second].file_id;
      assignment.revision =
          Revision(observation.size, observation.mod_time, observation.content_hash);
    } else {
      unassigned.push_back(i);
    }
  }

  // Unclaimed records, in input order, indexed by size and second so that a
  // large move does not compare every new file with every vanished one.
  std::unordered_map<SizeAndTime, std::vector<size_t>, SizeAndTimeHash> candidates;
  for (size_t i = 0; i < records.size(); ++i) {
    if (claimed.contains(records[i].file_id)) continue;
    candidates[{records[i].size, records[i].mod_time}].push_back(i);
  }

  for (size_t i : unassigned) {
    const Observation& observation = observed[i];
    Assignment& assignment = result.assignments[i];
    assignment.revision =
        Revision(observation.size, observation.mod_time, observation.content_hash);

    const Record* match = nullptr;
    int matches = 0;
    auto bucket = candidates.find({observation.size, observation.mod_time});
    if (bucket != candidates.end()) {
      for (size_t index : bucket->second) {
        const Record& record = records[index];
        if (claimed.contains(record.file_id) || !SameContent(record, observation)) continue;
        match = &record;
        if (++matches > 1) break;
      }
    }
    // An ambiguous fingerprint proves nothing: the file starts a new identity
    // and the candidates stay available to later files.
    if (matches == 1) {
      assignment.file_id = match->file_id;
      assignment.moved = true;
      claimed.insert(match->file_id);
    } else {
      assignment.file_id = new_id();
      ++result.fresh_ids;
    }
  }

  for (size_t i = 0; i < records.size(); ++i) {
    if (claimed.contains(records[i].file_id)) continue;
    Record& removed = result.removed.emplace_back(records[i]);
    removed.path = record_paths[i];
  }
  std::stable_sort(result.removed.begin(), result.removed.end(), kByPath);
  return result;
}

}  // namespace korvalin::identity
