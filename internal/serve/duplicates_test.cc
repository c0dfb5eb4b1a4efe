/*
 * Sends duplicate-deletion requests to a test server and checks both the answer and which files
 * are left on disk. The fixture registers files of equal content, so a refusal comes from asset
 * structure or library scope and not from differing digests. Each request is built from the
 * current state of the files, then sent with a bearer that decides which directories it may touch.
 */
#include "internal/serve/duplicates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/identity/identity.h"
#include "internal/serve/scoped_server_testing.h"

namespace korvalin::serve {
namespace {

namespace fs = std::filesystem;
using fixtures::kTripBearer;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;
using nlohmann::json;

// SHA-256 of "x", the content CatalogWriter gives every file.
constexpr std::string_view kX = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
// Bodies are compared byte for byte, so the newline after the JSON is part of the expected text.
const std::string kRefused = R"({"error":"duplicate verification failed"})"
                             "\n";

std::string ID(char c) { return std::string(32, c); }

// Files with the same content: a two-still image in the library "trip", and
// single files inside and outside it.
class DuplicatesTest : public fixtures::ScopedServerFixture {
 protected:
  // HOME points into the test directory and XDG_DATA_HOME is cleared, so a Trash located by these
  // variables falls under the test's own files.
  void Fill() override {
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const std::string x(kX);
    writer_->AddAsset(
        "trip/p", "image",
        {{ID('a'), "trip/p.jpg", "still", "", x}, {ID('b'), "trip/p.heic", "still", "", x}});
    writer_->AddAsset("trip/c", "image", {{ID('c'), "trip/c.jpg", "still", "", x}});
    writer_->AddAsset("trip/d", "image", {{ID('d'), "trip/d.jpg", "still", "", x}});
    writer_->AddAsset("home/h", "image", {{ID('e'), "home/h.jpg", "still", "", x}});
  }

  // Derives the revision from a stat at call time, so the file must still exist when an item is
  // built.
  json Item(char id, const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat((photos_ + "/" + rel).c_str(), &st), 0) << rel;
    return {{"fileId", ID(id)},
            {"revision", identity::Revision(st.st_size, st.st_mtim.tv_sec, "")},
            {"sha256", kX},
            {"path", rel}};
  }
  RecordedResponse Delete(const json& pair, std::string_view bearer = ServiceBearer()) {
    return Send("POST", "/v1/delete-duplicate-copy", bearer, pair.dump());
  }
};

TEST_F(DuplicatesTest, APairedStillKeeperStaysWithItsSecondStill) {
  // d.jpg has the right content but forms an asset of its own, so it cannot pass as the second
  // still of p.jpg.
  json wrong_still = {{"keep", Item('a', "trip/p.jpg")}, {"remove", Item('c', "trip/c.jpg")}};
  wrong_still["keep"]["additionalStill"] = Item('d', "trip/d.jpg");
  // Names only one file of a two-file asset, which fails because a keeper without a companion must
  // be its asset's single member.
  json no_still = {{"keep", Item('a', "trip/p.jpg")}, {"remove", Item('c', "trip/c.jpg")}};
  for (const json& refused : {wrong_still, no_still}) {
    RecordedResponse got = Delete(refused);
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(got.body, kRefused);
  }

  json pair = {{"keep", Item('a', "trip/p.jpg")}, {"remove", Item('c', "trip/c.jpg")}};
  pair["keep"]["additionalStill"] = Item('b', "trip/p.heic");
  RecordedResponse got = Delete(pair);

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"deleted":[")" + ID('c') +
                          R"("],"failed":[]})"
                          "\n");
  EXPECT_FALSE(fs::exists(photos_ + "/trip/c.jpg"));
  EXPECT_TRUE(fs::exists(photos_ + "/trip/p.jpg") && fs::exists(photos_ + "/trip/p.heic"));
}

TEST_F(DuplicatesTest, BothFilesMustLieInTheCallersLibrary) {
  const json outside_keeper = {{"keep", Item('e', "home/h.jpg")},
                               {"remove", Item('d', "trip/d.jpg")}};
  const json outside_copy = {{"keep", Item('d', "trip/d.jpg")},
                             {"remove", Item('e', "home/h.jpg")}};
  // One file of each pair lies outside "trip", once as keeper and once as copy; either is enough
  // for a refusal.
  for (const json& pair : {outside_keeper, outside_copy}) {
    RecordedResponse got = Delete(pair, kTripBearer);
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(got.body, kRefused);
  }
  EXPECT_TRUE(fs::exists(photos_ + "/trip/d.jpg") && fs::exists(photos_ + "/home/h.jpg"));

  // The same pair on the service token's authority, as a batch.
  RecordedResponse batch = Send("POST", "/v1/delete-duplicate-copies", ServiceBearer(),
                                json{{"pairs", {outside_keeper}}}.dump());
  // The pair refused above now succeeds, which shows that only the caller's scope stood in its
  // way.
  EXPECT_EQ(batch.body, R"({"deleted":[")" + ID('d') +
                            R"("],"failed":[]})"
                            "\n");
  EXPECT_TRUE(fs::exists(photos_ + "/home/h.jpg"));
}

}  // namespace
}  // namespace korvalin::serve
