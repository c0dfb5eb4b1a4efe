// The companion's nesting rule against the daemon's own placement rule: for
// every pair of absolute folders, the companion refuses a nested pair exactly
// when the daemon would find one folder inside the other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "internal/adminui/library_catalog.h"
#include "internal/base/path.h"

namespace korvalin::companion::core {
namespace {

TEST(NestingAgreesWithTheDaemonTest, EveryPairOfASmallSet) {
  const std::vector<std::string> paths = {
      "/",
      "/photos",
      "/photos/",
      "/photos/2024",
      "/photos/2024/trip",
      "/photos2024",
      "/photos/./2024",
      "/photos/../data",
      "/data",
      "/Photos/2024",
      "//photos//2024/",
      "/photos/2024/..",
      "/p/a b",
      "/p/a b/c",
      "/媒体/照片",
      "/媒体/照片/2024",
      "/媒体/照片2024",
  };
  for (const std::string& a : paths) {
    for (const std::string& b : paths) {
      const bool same = base::CleanPath(a) == base::CleanPath(b);
      const bool daemon =
          !same && (adminui::DirectoryInside(a, {b}) || adminui::DirectoryInside(b, {a}));
      EXPECT_EQ(PathsNest(a, b), daemon) << a << " / " << b;
    }
  }
}

}  // namespace
}  // namespace korvalin::companion::core
