#pragma once

// A synthetic catalog the size of a large personal library, for benchmarks:
// two named roots, one asset in five a live photo (a still and its video),
// one in ten a plain video, every member hashed and thumbnailed, camera facts
// throughout and GPS on about a third.

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/state/records.h"

namespace korvalin::bench {

// 200,000 assets give 240,000 members.
inline constexpr int kLargeCatalogAssets = 200000;

// Asset `index` of the synthetic catalog: the same index always gives the
// same record, so a second pass is an unchanged rescan.
state::AssetRecord SyntheticAsset(int index);

// Fills the (new) catalog at `path` with assets 0..count-1 and the file
// records of their members, written as a scan would: one UpsertAsset each.
base::Result<void> BuildSyntheticCatalog(const std::string& path, int count);

// Places a copy of the synthetic catalog of `count` assets at `path`. The
// catalog is built once into `cache_dir` and reused by later runs, since a
// build commits one generation per asset and takes minutes.
base::Result<void> CopySyntheticCatalog(const std::string& cache_dir, const std::string& path,
                                        int count);

}  // namespace korvalin::bench
