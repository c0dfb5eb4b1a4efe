// The content index in-process: the visible list is made once per snapshot,
// scope and include choice, so a phone that walks a library page by page
// does not pay for the library's files on every page; and the cursor text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/clock.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/encoding.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"

namespace korvalin::serve {
namespace {

using fixtures::CatalogWriter;
using fixtures::MakeRequest;
using fixtures::ServerPeer;
using fixtures::ServiceBearer;
using json = nlohmann::json;

constexpr std::string_view kLibraryToken = "library-token-of-a";

std::string FileID(int i) { return fmt::format("{:032x}", i); }

class ContentIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::MakeTempDir();
    options_ = fixtures::TestOptions(dir_, &clock_);
    photos_ = options_.allowed_roots.front();
    writer_ = std::make_unique<CatalogWriter>(options_.store_path, state::RootMap{{"", photos_}});
    // Ten stills in a/, ten in b/.
    for (int i = 0; i < 20; ++i) AddStill(i);
    server_ = fixtures::NewTestServer(options_);
    ASSERT_NE(server_, nullptr);
    auto access = std::make_shared<fixtures::FakeLibraryAccess>(clock_);
    access->AddPairedLibrary("lib-a", "A", {photos_ + "/a"}, std::string(kLibraryToken));
    server_->SetLibraryAccess(access);
    handler_ = server_->ApiHandler();
  }

  void AddStill(int i) {
    writer_->AddAsset(fmt::format("{}/{:02}.jpg", i % 2 == 0 ? "a" : "b", i), "image",
                      {{FileID(i), fmt::format("{}/{:02}.jpg", i % 2 == 0 ? "a" : "b", i), "still",
                        "", std::string(64, 'c')}});
  }

  json Get(const std::string& target, std::string_view token) {
    httpx::Request r = MakeRequest("GET", target, "Bearer " + std::string(token));
    httpx::RecordedResponse got = httpx::Record(handler_, r);
    EXPECT_EQ(got.status, 200) << target << ": " << got.body;
    return json::parse(got.body, nullptr, false);
  }

  // The ids of a whole walk, `limit` a page.
  std::vector<std::string> Walk(std::string_view token, int limit) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int page = 0; page < 100; ++page) {
      const json answer = Get("/v1/content-index?limit=" + std::to_string(limit) +
                                  (cursor.empty() ? "" : "&cursor=" + cursor),
                              token);
      for (const json& entry : answer["entries"]) ids.push_back(entry["remoteAssetID"]);
      if (!answer.contains("nextCursor")) break;
      cursor = answer["nextCursor"];
    }
    return ids;
  }

  base::FakeClock clock_;
  std::string dir_;
  std::string photos_;
  Options options_;
  std::unique_ptr<CatalogWriter> writer_;
  std::unique_ptr<ServerImpl> server_;
  httpx::Handler handler_;
};

TEST_F(ContentIndexTest, AWalkMakesEachVisibleListOnce) {
  std::vector<std::string> own;
  for (int i = 0; i < 20; i += 2) own.push_back(FileID(i));

  EXPECT_THAT(Walk(kLibraryToken, 1), ::testing::ElementsAreArray(own));
  EXPECT_EQ(ServerPeer::ContentViewBuilds(*server_), 1u) << "ten pages, one list";
  EXPECT_EQ(Walk(fixtures::kServiceToken, 3).size(), 20u);
  EXPECT_EQ(ServerPeer::ContentViewBuilds(*server_), 2u) << "one list per scope";
  // The delta of the same snapshot uses the same lists.
  const uint64_t generation = Get("/v1/content-index", kLibraryToken)["generation"];
  Get("/v1/content-index/delta?since=" + std::to_string(generation - 1), kLibraryToken);
  EXPECT_EQ(ServerPeer::ContentViewBuilds(*server_), 2u);

  // A new snapshot has lists of its own; the library's list shows the new
  // file in its place.
  AddStill(20);
  std::vector<std::string> more = own;
  more.push_back(FileID(20));
  EXPECT_THAT(Walk(kLibraryToken, 4), ::testing::ElementsAreArray(more));
  EXPECT_EQ(ServerPeer::ContentViewBuilds(*server_), 3u);
}

// A scan that commits between each snapshot and its read of the changes:
// after three tries the phone is told to start over, with the generation
// the request began with; two moves are survived.
TEST_F(ContentIndexTest, DeltaOfACatalogThatKeepsMovingIsAReset) {
  const json start = Get("/v1/content-index", kLibraryToken);
  const uint64_t since = start["generation"];
  AddStill(20);
  const uint64_t current = *writer_->store().ReadGeneration();
  int moves = 0, allowed = 3, next = 21;
  ServerPeer::SetBeforeDeltaRead(*server_, [&] {
    if (moves < allowed) {
      ++moves;
      AddStill(next++);
    }
  });
  const std::string target = "/v1/content-index/delta?since=" + std::to_string(since);
  EXPECT_EQ(Get(target, kLibraryToken),
            json::parse(R"({"generation":)" + std::to_string(current) +
                        R"(,"generatedAt":0,"unchanged":false,"reset":true,"scope":")" +
                        start["scope"].get<std::string>() +
                        R"(","total":0,"upserts":[],"removals":[]})"));
  EXPECT_EQ(moves, 3);

  moves = 0;
  allowed = 2;
  const json survived = Get(target, kLibraryToken);
  EXPECT_EQ(survived["reset"], false) << survived;
  EXPECT_EQ(survived["generation"], *writer_->store().ReadGeneration())
      << "the snapshot of the third try";
  // Every still added since, odd ones in b/ as removals for this library.
  EXPECT_EQ(survived["upserts"].size() + survived["removals"].size(), 6u) << survived;
}

// Phones walking at once while a scan publishes new snapshots: every walk
// sees each file at most once and in order, whichever lists it was served.
TEST_F(ContentIndexTest, WalksAtOnceWhileTheCatalogMoves) {
  std::vector<std::thread> phones;
  std::vector<std::vector<std::string>> walks(4);
  for (size_t p = 0; p < walks.size(); ++p) {
    phones.emplace_back([&, p] {
      for (int round = 0; round < 3; ++round) {
        std::vector<std::string> ids =
            Walk(p % 2 == 0 ? kLibraryToken : fixtures::kServiceToken, 2);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        walks[p] = std::move(ids);
      }
    });
  }
  for (int i = 20; i < 26; ++i) AddStill(i);
  for (std::thread& phone : phones) phone.join();
  for (const auto& ids : walks) EXPECT_GE(ids.size(), 10u);
}

TEST(CursorTextTest, UnpaddedURLSafeBase64) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},
      {FileID(255), "MDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwZmY"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URLRaw(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64URLRaw(c.text), c.bytes) << c.text;
  }
  // Fill, the standard alphabet and lengths no encoding has are refused.
  for (std::string_view bad : {"Zg==", "Zm8=", "+/8", "Z", "Zm9vY", "Zm 9v"}) {
    EXPECT_EQ(DecodeBase64URLRaw(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(Base64Std(std::string(64, '\xff')).size(), 88u);
  EXPECT_EQ(Base64Std("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace korvalin::serve
