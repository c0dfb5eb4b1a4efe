#pragma once

// The roots of one scan run: which of the configured roots can be walked,
// which are skipped as unavailable, and which the run leaves out. Private to
// the pipeline component.

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pipeline/pipeline.h"

namespace korvalin::pipeline {

// The roots of one run, as validation and OnlyRoots leave them.
struct RootSets {
  std::map<std::string, std::string> all;        // stored as the catalog's roots
  std::map<std::string, std::string> available;  // walked
  std::vector<std::string> skipped;              // unavailable in this run
  std::vector<std::string> excluded;             // valid but not in OnlyRoots
  bool partial = false;
};

// The roots of `config` (its one root when it names none): each validated
// against the allowed roots, an unavailable one skipped, and OnlyRoots
// applied. Fails when no root is left to walk.
base::Result<RootSets> ResolveRoots(const Config& config);

}  // namespace korvalin::pipeline
