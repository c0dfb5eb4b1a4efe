// Which catalog paths a run with skipped roots must not report missing.

#include <algorithm>

#include "internal/catalog/catalog.h"
#include "internal/pipeline/run_internal.h"

namespace korvalin::pipeline {

RootPathProtection::RootPathProtection(const std::vector<std::string>& named_roots) {
  for (const std::string& name : named_roots) named_prefixes_.push_back(catalog::RootPrefix(name));
  std::sort(named_prefixes_.begin(), named_prefixes_.end());
}

void RootPathProtection::AddSkippedRoot(std::string_view name) {
  std::string prefix = catalog::RootPrefix(name);
  // An empty prefix cannot be matched against paths, as every path starts with it; a flag stands
  // for that root instead.
  if (prefix.empty()) {
    anonymous_skipped_ = true;
  } else {
    skipped_prefixes_.push_back(std::move(prefix));
  }
}

// Skipped prefixes are tried first, since a skipped root may also be among the named ones. With
// the anonymous root skipped, any path that no named prefix claims is taken as its own.
bool RootPathProtection::Covers(std::string_view catalog_path) const {
  for (const std::string& prefix : skipped_prefixes_) {
    if (catalog_path.starts_with(prefix)) return true;
  }
  if (!anonymous_skipped_) return false;
  for (const std::string& prefix : named_prefixes_) {
    if (!prefix.empty() && catalog_path.starts_with(prefix)) return false;
  }
  return true;
}

}  // namespace korvalin::pipeline
