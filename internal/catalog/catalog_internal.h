#pragma once

// The walk with a look inside, for the catalog's own tests; no other
// component includes this header.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/scan/scan.h"

namespace korvalin::catalog::internal {

// Walk, calling `after_read` with each folder's path below the root (the
// root itself is "") once its entries are read and before any folder below
// it is entered, so a test can change the tree mid-walk.
base::Result<std::vector<scan::FileEntry>> WalkObserved(
    const std::string& root, const std::function<void(std::string_view)>& after_read);

}  // namespace korvalin::catalog::internal
