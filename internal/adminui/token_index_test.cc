// The token index phone requests are authorised from, read by many request
// threads while the console pairs, saves and unbinds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/adminui/library_catalog.h"
#include "internal/serve/library_access.h"
#include "internal/serve/scope.h"
#include "testing/temp_dir.h"

namespace korvalin::adminui {
namespace {

using Known = serve::TokenView::Known;

// Readers never wait for the console and never see a torn answer: each is
// "not known", "no library" or the library with the folders, Photos flag
// and identity of one saved version. Once a write returned, every look
// begun after it sees that write.
TEST(TokenIndexTest, ReadersSeeWholeVersionsAndEachWriteAtOnce) {
  const fixtures::ScopedTempDir dir("token_index");
  LibraryCatalog catalog(dir.File("libraries.json"));
  auto created = catalog.Create("Family");
  ASSERT_TRUE(created.has_value());
  const std::string id = created->id;
  // Version `n` of the library: one folder, /photos/<n>, and the Photos
  // flag on odd versions.
  auto save = [&](int n) {
    LibraryUser library = *created;
    library.directories = {{"", "/photos/" + std::to_string(n)}};
    library.system_photos_enabled = n % 2 == 1;
    ASSERT_TRUE(catalog.Save(library).has_value());
  };
  save(0);
  const auto now = std::chrono::system_clock::now();
  auto pairing = catalog.IssuePairing(id, false, now);
  ASSERT_TRUE(pairing.has_value());
  const serve::PairAnswer paired = catalog.Pair(id, pairing->code, "acct-a", "Ann", now);
  ASSERT_FALSE(paired.error.has_value());
  const std::string token = paired.token;

  // The version each reader must see at least; -1 while the unbinding
  // may or may not have happened.
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> stale{0};
  std::atomic<int> seen_library{0};
  auto read = [&] {
    while (!stop.load()) {
      const int floor = published.load();
      const serve::TokenView view = catalog.TryTokenView(token);
      if (view.known == Known::kUnknown) continue;
      if (view.known == Known::kNotLibrary) {
        if (floor >= 0) ++stale;
        continue;
      }
      ++seen_library;
      if (view.scope.folders.size() != 1) {
        ++torn;
        continue;
      }
      const int n = std::stoi(view.scope.folders[0].substr(std::string("/photos/").size()));
      if (n < floor) ++stale;
      if (view.system_photos != (n % 2 == 1) || !view.prepared ||
          view.identity != serve::DirectoryScopeIdentity(id, view.scope.folders, n % 2 == 1)) {
        ++torn;
      }
    }
  };
  // The first look starts the index; readers only begin once it is built.
  for (int i = 0; i < 1000 && catalog.TryTokenView(token).known == Known::kUnknown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(catalog.TryTokenView(token).known, Known::kLibrary);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(read);
  for (int n = 1; n <= 40; ++n) {
    save(n);
    published.store(n);
  }
  published.store(-1);
  ASSERT_TRUE(catalog.Unbind(id).has_value());
  EXPECT_EQ(catalog.TryTokenView(token).known, Known::kNotLibrary);
  stop.store(true);
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(seen_library.load(), 0);
}

}  // namespace
}  // namespace korvalin::adminui
