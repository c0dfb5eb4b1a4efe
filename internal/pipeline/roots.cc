/*
 * Sorts the configured roots by whether they can be used, then narrows the usable ones to
 * only_roots. A root that is missing or not a directory is set aside and the run goes on; any
 * other validation error ends the resolution at once.
 */
#include "internal/pipeline/roots.h"

#include <sys/stat.h>

#include <unordered_set>

#include "internal/access/access.h"
#include "internal/base/format.h"

namespace korvalin::pipeline {
namespace {

bool StatOk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The validation errors that mean a root is absent for now, not refused.
bool IsRootUnavailable(const base::Error& err) {
  return base::Is(err, access::ErrRootMissing) || base::Is(err, access::ErrNotDirectory) ||
         base::Is(err, access::ErrAllowedRootMissing);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

base::Result<RootSets> ResolveRoots(const Config& config) {
  std::map<std::string, std::string> roots = config.roots;
  if (roots.empty()) roots = {{"", config.root}};
  std::vector<std::string> allowed;
  for (const std::string& dir : config.allowed_roots) {
    if (StatOk(dir)) allowed.push_back(dir);
  }
  RootSets sets;
  for (const auto& [name, dir] : roots) {
    if (!StatOk(dir)) {
      sets.skipped.push_back(name);
      // A skipped root stays in all under its configured path, as there is no resolved one.
      sets.all[name] = dir;
      continue;
    }
    auto resolved = access::Validate(dir, allowed);
    if (!resolved) {
      if (!IsRootUnavailable(resolved.error())) return std::unexpected(resolved.error());
      sets.skipped.push_back(name);
      sets.all[name] = dir;
      continue;
    }
    sets.all[name] = *resolved;
    sets.available[name] = *resolved;
  }
  if (sets.available.empty()) {
    // The unnamed root of a single-folder scan is shown by its folder, so
    // the message always says what could not be reached.
    std::vector<std::string> shown;
    for (const std::string& name : sets.skipped) {
      shown.push_back(name.empty() ? sets.all.at(name) : name);
    }
    return base::Failf("全部扫描根都不可用（{} 个）：{}", sets.skipped.size(), JoinNames(shown));
  }
  if (!config.only_roots.empty()) {
    const std::unordered_set<std::string> only(config.only_roots.begin(), config.only_roots.end());
    // erase returns the next iterator, so only the keeping branch advances it.
    for (auto it = sets.available.begin(); it != sets.available.end();) {
      if (only.contains(it->first)) {
        ++it;
      } else {
        sets.excluded.push_back(it->first);
        it = sets.available.erase(it);
      }
    }
    if (sets.available.empty()) {
      return base::Failf("OnlyRoots 与可用根无交集：{}", base::FormatList(config.only_roots));
    }
    // Unavailable roots count too: with three configured, one of them skipped and only_roots
    // naming the other two, nothing is excluded, but 2 < 3 makes the run partial. Without
    // only_roots the flag stays false even when roots were skipped.
    sets.partial = !sets.excluded.empty() || sets.available.size() < roots.size();
  }
  return sets;
}

}  // namespace korvalin::pipeline
