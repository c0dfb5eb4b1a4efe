#pragma once

// The files of a Photos library: reading assets.jsonl and applying a
// deletion to it. Private to photolibrary.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "photoskit/photolibrary/photolibrary.h"

namespace korvalin::photolibrary::internal {

inline constexpr std::string_view kAuthorizationFile = "authorization";
inline constexpr std::string_view kAssetsFile = "assets.jsonl";
inline constexpr std::string_view kRecentlyDeletedFile = "recently-deleted.jsonl";

// One non-blank line of assets.jsonl, parsed, with the line as it was.
struct AssetLine {
  Asset asset;
  std::string text;
};

// Parses one line (numbered from 1 for the error) of the library in
// `directory`; relative resource files are taken from `directory`.
base::Result<Asset> ParseAssetLine(std::string_view line, int number, const std::string& directory);

// Every asset of the library in file order; a missing file is no asset.
base::Result<std::vector<AssetLine>> ReadAssetLines(const std::string& directory);

// Under the library's lock: moves the lines of `identifiers` from
// assets.jsonl to the end of recently-deleted.jsonl. Returns how many lines
// moved.
base::Result<int> MoveToRecentlyDeleted(const std::string& directory,
                                        const std::vector<std::string>& identifiers);

}  // namespace korvalin::photolibrary::internal
