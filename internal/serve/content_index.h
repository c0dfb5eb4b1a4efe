#pragma once

// The content index lists a request may see, kept per snapshot: a library's
// list costs a look at every file on disk, so a phone that pages through the
// whole index must not pay it again for every page.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serve/snapshot.h"

namespace korvalin::serve {

// Thread-safe. Holds only the position lists, never a snapshot: an entry
// is dropped as soon as another snapshot is asked for.
class ContentViewCache {
 public:
  // The view of `catalog` under `key`, made by `build` when not held.
  // `build` runs without the lock.
  ContentView Get(const std::shared_ptr<const Catalog>& catalog, std::string_view key,
                  const std::function<ContentView()>& build);
  // Views made by `build` so far, for tests.
  size_t Builds() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::vector<uint32_t>> positions;
  };
  static constexpr size_t kMaxEntries = 16;

  mutable std::mutex mu_;
  std::weak_ptr<const Catalog> catalog_;  // guarded by mu_; whose lists `entries_` are
  std::vector<Entry> entries_;            // guarded by mu_; most recent last
  size_t builds_ = 0;                     // guarded by mu_
};

}  // namespace korvalin::serve
