/*
 * Drives the manifest endpoint and the catalog snapshot behind it at two levels. The two fixtures
 * run a server over a temporary catalog: a CatalogWriter with its own handle on the store commits
 * changes, requests go through the handler, and ServerPeer tells how many snapshots were built.
 * The SnapshotBuildTest cases do without server and store: they feed hand-made records to
 * BuildCatalog or CatalogBuilder and check the JSON, the byte spans and the member lookups. Both
 * fixtures fill the catalog before they create the server and hand it a fake clock, so a snapshot
 * ages when a test advances that clock.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"

namespace korvalin::serve {
namespace {

using fixtures::CatalogWriter;
using fixtures::MakeRequest;
using fixtures::ServerPeer;
using fixtures::ServiceBearer;
using fixtures::TestFile;
using httpx::RecordedResponse;

// Serves both as a member's digest and as part of its thumbnail name, so the revision expected in
// the manifest can be spelled out from it.
const std::string kDigest(64, 'a');

// Starts each test with one image asset, "a", under a single unnamed root. Commits go through
// writer_, not through the server, so the server has to notice them by the commit stamp or the
// generation.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::MakeTempDir();
    options_ = fixtures::TestOptions(dir_, &clock_);
    photos_ = options_.allowed_roots.front();
    // The writer opens the store and sets its roots before the server exists; photos_ has to be
    // taken from the options first, since it becomes the root's path.
    writer_ = std::make_unique<CatalogWriter>(options_.store_path, state::RootMap{{"", photos_}});
    writer_->AddAsset("a", "image",
                      {{"f1", "a.jpg", "still", "f1-orientation-v1-" + kDigest + ".jpg", kDigest}});
    server_ = fixtures::NewTestServer(options_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // server.
    ASSERT_NE(server_, nullptr);
    handler_ = server_->ApiHandler();
  }

  // Builds a request and a recording of its own on each call, which lets the concurrent test call
  // it from many threads at once.
  RecordedResponse Get(std::string_view target) {
    httpx::Request r = MakeRequest("GET", target, ServiceBearer());
    return httpx::Record(handler_, r);
  }
  // Asks the store through the writer's handle, so it tells what is committed, not what the server
  // has cached. A failed read gives 0.
  uint64_t Generation() { return writer_->store().ReadGeneration().value_or(0); }
  // The identity expected in X-Korvalin-Scope for these requests: an empty library name over the
  // one allowed root.
  std::string Identity() { return DirectoryScopeIdentity("", {photos_}, false); }

  // Declared before server_ because the server gets this clock's address through options_. Members
  // are destroyed in reverse order, so the handler and the server go first.
  base::FakeClock clock_;
  std::string dir_;
  std::string photos_;
  Options options_;
  std::unique_ptr<CatalogWriter> writer_;
  std::unique_ptr<ServerImpl> server_;
  httpx::Handler handler_;
};

// Three assets cover the cases the summary counts: "a" is an image with a thumbnail, "b" a video
// with one, "c" an image without.
TEST_F(ManifestTest, FullAnswerIsTheStoredManifestWithoutLineFeed) {
  writer_->AddAsset("b", "video", {{"f2", "b.mov", "video", "f2-sdr-v2.jpg"}});
  writer_->AddAsset("c", "image", {{"f3", "c.jpg"}});

  RecordedResponse got = Get("/v1/manifest");

  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.header.Get("X-Korvalin-Generation"), std::to_string(Generation()));
  EXPECT_EQ(got.header.Get("X-Korvalin-Scope"), Identity());
  // Stops here on an empty body, since back() on an empty string is undefined.
  ASSERT_FALSE(got.body.empty());
  // The short "unchanged" answer ends in a line feed; the full one must end at its closing brace.
  EXPECT_EQ(got.body.back(), '}');
  // Spliced from separately encoded fragments, the document must still be one
  // well-formed value that re-encodes to the same bytes.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(got.body);
  // The byte comparison needs ordered_json, which keeps keys in the order they were read; the
  // plain json type would sort them.
  EXPECT_EQ(doc.dump(), got.body);
  // A single unnamed root is given as "root" with no "roots" key. Named roots turn this round, as
  // NamedRootsAreListedByName shows.
  EXPECT_EQ(doc["root"], photos_);
  EXPECT_FALSE(doc.contains("roots"));
  EXPECT_EQ(doc["deviceID"], "device-1");
  ASSERT_EQ(doc["assets"].size(), 3u);
  EXPECT_EQ(doc["assets"][0]["ref"]["sourceItemID"], "f1");
  // The revision is the thumbnail's name without the leading file id and the ".jpg":
  // "f2-sdr-v2.jpg" of file f2 gives "sdr-v2".
  EXPECT_EQ(doc["assets"][0]["members"][0]["thumbnailRevision"], "orientation-v1-" + kDigest);
  EXPECT_EQ(doc["assets"][1]["members"][0]["thumbnailRevision"], "sdr-v2");
  // Without a thumbnail the key is left out altogether, not written as an empty string.
  EXPECT_FALSE(doc["assets"][2]["members"][0].contains("thumbnailRevision"));
  // Comparing the dumped text checks the order of the fields as well as the counts.
  EXPECT_EQ(
      doc["summary"].dump(),
      R"({"total":3,"images":2,"videos":1,"thumbnails":2,"noThumbnail":1,"new":0,"missing":0})");
}

// Two paths can give the short answer: UnchangedSnapshot, when the cached snapshot already has the
// asked generation, and MatchesRequest, after ReadSnapshot had to find or build one. Both need the
// same generation and an identical scope.
TEST_F(ManifestTest, UnchangedOnlyWhenSinceAndScopeMatch) {
  const std::string gen = std::to_string(Generation());
  const std::string identity = Identity();
  struct Case {
    std::string name;
    std::string query;
    bool unchanged;
  };
  // Each row after the first spoils one condition. "since" must start with a digit, so neither "x"
  // nor a sign gets through, even if query decoding turns "+" into a space. A missing scope and an
  // empty one are separate rows because the handler checks that the parameter is present before it
  // compares the value.
  const Case kCases[] = {
      {"current generation and scope", "since=" + gen + "&scope=" + identity, true},
      {"since not a number", "since=x" + gen + "&scope=" + identity, false},
      {"since with a sign", "since=+" + gen + "&scope=" + identity, false},
      {"older generation", "since=0&scope=" + identity, false},
      {"empty scope", "since=" + gen + "&scope=", false},
      {"no scope", "since=" + gen, false},
      {"another library's scope",
       "since=" + gen + "&scope=" + DirectoryScopeIdentity("lib", {photos_}, false), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordedResponse got = Get("/v1/manifest?" + c.query);
    // A query that does not match is no error: the client gets status 200 and the full manifest.
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.header.Get("X-Korvalin-Generation"), gen);
    EXPECT_EQ(got.header.Get("X-Korvalin-Scope"), identity);
    if (c.unchanged) {
      // The generation is quoted here, as a string, while generatedAt stays a number.
      EXPECT_EQ(got.body, R"({"unchanged":true,"generation":")" + gen +
                              R"(","generatedAt":0,"scope":")" + identity + "\"}\n");
    } else {
      EXPECT_THAT(got.body, ::testing::StartsWith(R"({"generatedAt":0,"root":)"));
    }
  }
}

// The threads that find the snapshot stale queue on the build lock. The first builds; each later
// one sees that the cached snapshot is no longer the one it found stale and takes it. Fifty
// requests therefore add one build, and none may answer with the old generation.
TEST_F(ManifestTest, ConcurrentRequestsAfterAChangeShareOneBuild) {
  writer_->AddAsset("b", "image", {{"f2", "b.jpg"}});
  const std::string want = std::to_string(Generation());
  // Taken as a baseline, so builds made before the requests do not count.
  const uint64_t builds = ServerPeer::SnapshotBuilds(*server_);
  constexpr int kRequests = 50;
  std::latch start(kRequests);
  // Sized before the threads start, so each can write its own element without a lock and nothing
  // is reallocated under them.
  std::vector<std::string> generations(kRequests);
  std::vector<std::thread> threads;

  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all 50 have arrived, so that the requests overlap.
      start.arrive_and_wait();
      RecordedResponse got = Get("/v1/manifest");
      generations[i] = got.header.Get("X-Korvalin-Generation");
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(ServerPeer::SnapshotBuilds(*server_), builds + 1);
  EXPECT_THAT(generations, ::testing::Each(want));
}

// A leased snapshot is the one CurrentSnapshotNoWait would hand out, on
// every thread: none after a commit until a build, then the new one; the
// threads' copies let the replaced snapshot go.
TEST_F(ManifestTest, LeasedSnapshotFollowsCommitsAndBuilds) {
  // Makes sure a current snapshot is published, since LeaseCurrentSnapshot never builds one.
  ASSERT_EQ(Get("/v1/manifest").status, 200);
  // Takes the lease on a new thread, because a thread keeps the slot it was first given. The lease
  // ends inside that thread: it holds the slot's lock, which ForgetSnapshotSlots needs before the
  // next build can finish. An empty lease gives nullopt.
  auto lease_generation = [&] {
    std::optional<uint64_t> generation;
    std::thread([&] {
      if (ServerImpl::SnapshotLease lease = server_->LeaseCurrentSnapshot()) {
        generation = (*lease).generation;
      }
    }).join();
    return generation;
  };
  // A weak pointer watches the first snapshot without keeping it alive, so what holds it from here
  // on is the cache and the slots.
  std::weak_ptr<const Catalog> first = server_->CurrentSnapshotNoWait();
  ASSERT_FALSE(first.expired());
  // Threads take slots in turn, so this leaves copies of the first snapshot in slots other than
  // this thread's own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lease_generation(), Generation());

  writer_->AddAsset("b", "image", {{"f2", "b.jpg"}});
  // The commit changed the stamp, and neither the slot nor the cache has the new one. The refused
  // lease still copies the old snapshot into its slot, which the next build must empty as well.
  EXPECT_EQ(lease_generation(), std::nullopt);

  ASSERT_EQ(Get("/v1/manifest").status, 200);
  EXPECT_EQ(lease_generation(), Generation());
  // Fails if a slot kept its copy after the build replaced the cached snapshot.
  EXPECT_TRUE(first.expired());
}

// The age limit is exclusive: at 1999 ms the old snapshot is still served, at 2000 ms it is not.
// No request comes before the commit, so the test relies on the snapshot already there after
// SetUp.
TEST_F(ManifestTest, DuringAScanASnapshotUpToTwoSecondsOldIsReused) {
  const std::string before = std::to_string(Generation());
  ServerPeer::SetScanActive(*server_, true);
  writer_->AddAsset("b", "image", {{"f2", "b.jpg"}});
  const std::string after = std::to_string(Generation());
  ASSERT_NE(before, after);

  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(Get("/v1/manifest").header.Get("X-Korvalin-Generation"), before);
  // Callers that need the current catalog still get it.
  auto current = server_->SnapshotWithin(std::chrono::nanoseconds::zero());
  // A maximum age of zero skips the reuse during a scan. This call builds, and the new snapshot's
  // age counts from here.
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(std::to_string((*current)->generation), after);

  writer_->AddAsset("c", "image", {{"f3", "c.jpg"}});
  // Exactly 2 s after that build, so the snapshot is no longer younger than the limit and the
  // request builds again, although the scan is still active.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Get("/v1/manifest").header.Get("X-Korvalin-Generation"), std::to_string(Generation()));
}

// Deleting the only file of "b" leaves that asset without members. It must vanish from the
// lookups, the asset list and the total, leaving just "a".
TEST_F(ManifestTest, AssetsWithoutMembersAreLeftOut) {
  writer_->AddAsset("b", "image", {{"f2", "b.jpg"}});
  ASSERT_TRUE(writer_->store().DeleteFile("f2").has_value());

  auto catalog = server_->SnapshotWithin(std::chrono::nanoseconds::zero());

  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)->Member("f2"), nullptr);
  EXPECT_TRUE((*catalog)->MembersOf("b").empty());
  nlohmann::json doc = nlohmann::json::parse((*catalog)->manifest_json);
  ASSERT_EQ(doc["assets"].size(), 1u);
  EXPECT_EQ(doc["summary"]["total"], 1);
}

TEST_F(ManifestTest, NamedRootsAreListedByName) {
  // This directory is never created here: the manifest lists the roots the catalog records,
  // whether or not they exist on disk.
  std::string other = dir_ + "/other";
  // Given with "b" first; the answer must still list "a" first.
  ASSERT_TRUE(writer_->store().SetRoots({{"b", photos_}, {"a", other}}).has_value());
  writer_->AddAsset("z", "image", {{"f9", "b/z.jpg"}});

  nlohmann::json doc = nlohmann::json::parse(Get("/v1/manifest").body);

  EXPECT_EQ(doc["root"], "");
  EXPECT_EQ(doc["roots"].dump(),
            R"([{"name":"a","path":")" + other + R"("},{"name":"b","path":")" + photos_ + "\"}]");
}

TEST(SnapshotBuildTest, LookupsFollowTheMembers) {
  state::CatalogSnapshot record;
  record.generation = 7;
  record.roots = {{"", "/p"}};
  // Every member gets size 10 and modification time 20, the numbers behind the live video revision
  // expected below.
  auto member = [](std::string id, std::string role, std::string path) {
    state::MemberRecord m;
    m.file_id = std::move(id);
    m.role = std::move(role);
    m.path = std::move(path);
    m.size = 10;
    m.mod_time = 20;
    return m;
  };
  auto asset = [](std::string key, std::string revision, std::string primary, bool live) {
    state::AssetRecord a;
    a.key = std::move(key);
    a.revision = std::move(revision);
    a.primary_file_id = std::move(primary);
    a.kind = "image";
    a.is_live_photo = live;
    return a;
  };
  state::AssetRecord live = asset("live", "r1", "s1", true);
  live.members = {member("s1", "still", "live.heic"), member("v1", "liveVideo", "live.mov")};
  // The primary is the second still, so the test can tell the primary from the first member.
  state::AssetRecord pair = asset("pair", "r2", "p2", false);
  pair.members = {member("p1", "still", "pair.jpg"), member("p2", "still", "pair.heic")};
  record.assets = {live, pair};

  auto catalog = BuildCatalog(std::move(record), "dev");

  ASSERT_TRUE(catalog.has_value());
  const Catalog& c = **catalog;
  EXPECT_EQ(c.Member("v1")->live_role, "liveVideo");
  // The live video has a revision derived from its own file's size and time, apart from the asset
  // revision that members such as p1 carry.
  EXPECT_EQ(c.Member("v1")->live_video_revision, identity::Revision(10, 20, ""));
  EXPECT_FALSE(c.Member("v1")->rendition.still);
  EXPECT_TRUE(c.Member("s1")->rendition.still);
  // The primary still points to the other still of its asset; that other one points to nothing.
  EXPECT_EQ(c.Member("p2")->paired_still, "p1");
  EXPECT_EQ(c.Member("p1")->paired_still, "");
  EXPECT_EQ(c.Member("p1")->live_role, "");
  EXPECT_EQ(c.Member("p1")->revision, "r2");
  std::vector<std::string_view> pair_ids;
  for (const SnapshotMember& m : c.MembersOf("pair")) pair_ids.push_back(m.file_id);
  // Members keep the order of the record; the primary, p2, is not moved to the front.
  EXPECT_THAT(pair_ids, ::testing::ElementsAre("p1", "p2"));
  EXPECT_EQ(c.Member("p2")->asset_key, "pair");
}

}  // namespace
}  // namespace korvalin::serve

namespace korvalin::serve {
namespace {

// Makes an asset whose optional parts come and go with different periods, so neighbours differ in
// length and content. For i = 21 it is a video in group "odd", with a location at latitude 2.1, a
// digest of 64 times '5' (21 % 16 = 5) and no thumbnail. i must not be negative, as it indexes the
// digit string; the zero-padded ids sort in numeric order up to 99999.
state::AssetRecord NumberedAsset(int i) {
  state::AssetRecord a;
  a.key = fmt::format("r/{:05}.jpg", i);
  a.revision = fmt::format("rev-{}", i);
  a.primary_file_id = fmt::format("f{:05}", i);
  a.kind = i % 7 == 0 ? "video" : "image";
  a.taken_at = 1700000000 + i;
  a.time_source = "exif";
  a.groups = {"r", i % 2 == 0 ? "<even & odd>" : "odd"};
  if (i % 3 == 0) a.camera.location = state::Point{.latitude = 0.1 * i, .longitude = -1e-7 * i};
  state::MemberRecord m;
  m.file_id = a.primary_file_id;
  m.role = a.kind == "video" ? "video" : "still";
  m.path = a.key;
  m.size = i;
  m.mod_time = 1600000000 + i;
  m.sha256 = i % 5 == 0 ? "" : std::string(64, "0123456789abcdef"[i % 16]);
  if (i % 4 == 0) m.thumbnail = m.file_id + "-sdr-v2.jpg";
  a.members.push_back(m);
  return a;
}

// The manifest is encoded by a second thread in batches: whatever the batch
// edges, it must hold every asset once and in order, each span covering
// exactly its asset's bytes.
TEST(SnapshotBuildTest, ManifestHoldsEveryAssetInOrder) {
  // Covers an empty catalog, a single asset, the counts on either side of 256, and a longer run.
  for (int count : {0, 1, 255, 256, 257, 1000}) {
    SCOPED_TRACE(count);
    state::CatalogSnapshot record;
    record.generation = 3;
    record.generated_at = 1700000123;
    record.roots = {{"", "/photos"}};
    record.missing = {{"gone", "r/gone.jpg"}};
    record.new_files = 2;
    for (int i = 0; i < count; ++i) record.assets.push_back(NumberedAsset(i));

    auto catalog = BuildCatalog(record, "dev");

    ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
    nlohmann::json doc = nlohmann::json::parse((*catalog)->manifest_json);
    ASSERT_EQ(doc["assets"].size(), static_cast<size_t>(count));
    EXPECT_EQ(doc["summary"]["total"], count);
    EXPECT_EQ(doc["summary"]["new"], 2);
    EXPECT_EQ(doc["summary"]["missing"], 1);
    for (size_t i = 0; i < (*catalog)->asset_spans.size(); ++i) {
      const ManifestAssetSpan& span = (*catalog)->asset_spans[i];
      // A span that took in a neighbouring comma or cut off a brace would not parse on its own.
      auto one = nlohmann::json::parse(
          std::string_view((*catalog)->manifest_json).substr(span.begin, span.length));
      ASSERT_TRUE(one == doc["assets"][i]) << i;
    }
    // Both filters accept everything, so the assembled copy must hold the same document apart from
    // the count of new files.
    auto whole = AssembleManifest(
        **catalog, [](const ManifestAssetSpan&) { return true; },
        [](std::string_view) { return true; });
    ASSERT_TRUE(whole.has_value());
    // An assembled copy counts no new files.
    doc["summary"]["new"] = 0;
    EXPECT_TRUE(nlohmann::json::parse(*whole) == doc);
  }
}

// A server whose first snapshot is built in the background, held inside
// that build (with the build lock taken) until Release.
class FirstSnapshotTest : public ::testing::Test {
 protected:
  // The hook is static and applies to servers made after it is set, so it goes in before the
  // server and is cleared right after, lest later tests get it. SetUp returns once the background
  // build has entered the hook, so each test begins with the build lock taken and no snapshot
  // published.
  void SetUp() override {
    dir_ = fixtures::MakeTempDir();
    options_ = fixtures::TestOptions(dir_, &clock_);
    options_.snapshot_in_background = true;
    writer_ = std::make_unique<CatalogWriter>(options_.store_path,
                                              state::RootMap{{"", options_.allowed_roots.front()}});
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      writer_->AddAsset("a" + n, "image",
                        {{"f" + n, "a" + n + ".jpg", "still", "", std::string(64, 'a' + i)}});
    }
    // Runs on the building thread, right after it takes the build lock and before it reads the
    // catalog.
    ServerPeer::SetFirstBuildLocked([this] {
      entered_.count_down();
      released_.wait();
    });
    server_ = fixtures::NewTestServer(options_);
    ServerPeer::SetFirstBuildLocked({});
    // Has to come before the wait below: without a server nothing would count entered_ down.
    ASSERT_NE(server_, nullptr);
    handler_ = server_->ApiHandler();
    entered_.wait();
  }
  // Releases first, because Close waits for the build and the build waits for released_. gtest
  // runs TearDown even when SetUp failed, hence the null check. After
  // CloseDuringTheFirstBuildStopsIt this is a second Close, which must succeed too.
  void TearDown() override {
    Release();
    if (server_) {
      EXPECT_TRUE(server_->Close().has_value());
    }
  }

  // Tests call this and TearDown calls it again, but a latch must not be counted below zero, so it
  // looks before it counts. Those are two steps: calls must not overlap.
  void Release() {
    if (!released_.try_wait()) released_.count_down();
  }
  RecordedResponse Get(std::string_view target) {
    httpx::Request r = MakeRequest("GET", target, ServiceBearer());
    return httpx::Record(handler_, r);
  }

  base::FakeClock clock_;
  std::string dir_;
  Options options_;
  std::unique_ptr<CatalogWriter> writer_;
  // Both latches are declared before server_ and so outlive it, since its build thread uses them
  // through the hook.
  std::latch entered_{1};
  std::latch released_{1};
  std::unique_ptr<ServerImpl> server_;
  httpx::Handler handler_;
};

TEST_F(FirstSnapshotTest, RequestsDuringTheFirstBuildWaitForItAndShareIt) {
  const std::string generation = std::to_string(writer_->store().ReadGeneration().value_or(0));
  const std::string identity = DirectoryScopeIdentity("", {options_.allowed_roots.front()}, false);
  // Answered while the build is held: nothing of it needs the snapshot.
  RecordedResponse health = Get("/v1/health");
  EXPECT_EQ(health.status, 200);

  // One target for each way in that needs the snapshot: the full manifest, the manifest with a
  // matching generation and scope, the content index and a thumbnail.
  const std::vector<std::string> targets = {
      "/v1/manifest", "/v1/manifest?since=" + generation + "&scope=" + identity,
      "/v1/content-index", "/v1/thumbnails/f1"};
  std::vector<RecordedResponse> answers(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = Get(targets[i]); });
  }
  // Some threads may not have sent their request yet. The checks hold either way: a late one finds
  // the finished snapshot.
  Release();
  for (std::thread& t : threads) t.join();

  // Requests that waited had seen no snapshot at all, so the first one published counts as newer
  // and they take it.
  EXPECT_EQ(ServerPeer::SnapshotBuilds(*server_), 1u);
  ASSERT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].header.Get("X-Korvalin-Generation"), generation);
  EXPECT_EQ(nlohmann::json::parse(answers[0].body)["assets"].size(), 3u);
  ASSERT_EQ(answers[1].status, 200);
  // Asked before a snapshot exists, this cannot be answered from the cache; it waits for the build
  // and is then recognised as unchanged by MatchesRequest.
  EXPECT_EQ(nlohmann::json::parse(answers[1].body)["unchanged"], true);
  ASSERT_EQ(answers[2].status, 200) << answers[2].body;
  EXPECT_EQ(nlohmann::json::parse(answers[2].body)["total"], 3) << answers[2].body;
  // No thumbnail was made: the member is known, its file is not there.
  EXPECT_EQ(answers[3].status, 404);
}

TEST_F(FirstSnapshotTest, CloseDuringTheFirstBuildStopsIt) {
  // Close blocks until the held build ends, so it needs a thread of its own while this one lets
  // the build go.
  std::thread closing([&] { EXPECT_TRUE(server_->Close().has_value()); });
  // Close cancels before it waits for the build, so the build, once let go,
  // stops at its first asset.
  while (!ServerPeer::Closing(*server_)) std::this_thread::yield();
  Release();
  closing.join();

  // Builds are counted after the snapshot is published, so a cancelled one leaves the count at
  // zero.
  EXPECT_EQ(ServerPeer::SnapshotBuilds(*server_), 0u);
}

// Kept in a file beside the catalog, the manifest is the same bytes as one
// kept in memory, across many flushes of the file's buffer, and reads the
// same again after its pages were let go.
TEST(SnapshotBuildTest, ManifestKeptInAFileIsTheSameBytes) {
  const std::string dir = fixtures::MakeTempDir();
  state::CatalogSnapshot record;
  record.generation = 9;
  record.generated_at = 1700000123;
  record.roots = {{"", "/photos"}};
  record.missing = {{.file_id = "gone", .path = "r/gone.jpg"}};
  for (int i = 0; i < 12000; ++i) record.assets.push_back(NumberedAsset(i));
  auto in_memory = BuildCatalog(record, "dev");
  ASSERT_TRUE(in_memory.has_value()) << in_memory.error().Message();

  // The directory argument puts the manifest in a file there; the default token means that nothing
  // cancels this build.
  CatalogBuilder builder("dev", {}, dir);
  // Head comes before the first asset and gives the row counts. NumberedAsset makes one member per
  // asset, so both counts are the same.
  ASSERT_TRUE(builder
                  .Head({.generation = record.generation,
                         .roots = record.roots,
                         .generated_at = record.generated_at,
                         .missing = record.missing,
                         .new_files = record.new_files,
                         .asset_rows = record.assets.size(),
                         .member_rows = record.assets.size()})
                  .has_value());
  for (state::AssetRecord& asset : record.assets) ASSERT_TRUE(builder.Asset(asset).has_value());
  auto in_file = builder.Finish();
  ASSERT_TRUE(in_file.has_value()) << in_file.error().Message();

  const Catalog& a = **in_memory;
  const Catalog& b = **in_file;
  // Guards the test itself: a manifest under 3 MiB would not show that many flushes join up
  // correctly.
  ASSERT_GT(b.manifest_json.size(), size_t{3} << 20);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of several megabytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(a.manifest_json == b.manifest_json);
  ASSERT_EQ(a.asset_spans.size(), b.asset_spans.size());
  for (size_t i = 0; i < a.asset_spans.size(); ++i) {
    ASSERT_EQ(a.asset_spans[i].begin, b.asset_spans[i].begin) << i;
    ASSERT_EQ(a.asset_spans[i].length, b.asset_spans[i].length) << i;
  }
  // Leaves some assets out, so the two copies are put together from separate pieces of the
  // manifest instead of one whole run.
  const auto odd = [](const ManifestAssetSpan& span) { return span.first_member % 2 == 1; };
  const auto all = [](std::string_view) { return true; };
  auto from_memory = AssembleManifest(a, odd, all);
  auto from_file = AssembleManifest(b, odd, all);
  ASSERT_TRUE(from_memory.has_value() && from_file.has_value());
  EXPECT_TRUE(*from_memory == *from_file);
  // HandleManifest does the same after writing a full answer, while other requests may still share
  // the snapshot, so the bytes must stay readable.
  b.manifest_bytes.Unmap(b.manifest_json);
  EXPECT_TRUE(a.manifest_json == b.manifest_json);
  // Nothing named is left in the directory: the file never had a name.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// JSON has no NaN, so one such latitude must fail the whole build, whether it sits in the first
// asset, in the middle or in the last. Encoding runs on a second thread, so its error has to reach
// the caller through the result. BuildSnapshot passes a builder's own error on unchanged, which
// makes this wording what its callers see.
TEST(SnapshotBuildTest, AnAssetThatCannotBeEncodedFailsTheBuild) {
  for (int bad : {0, 300, 999}) {
    SCOPED_TRACE(bad);
    state::CatalogSnapshot record;
    for (int i = 0; i < 1000; ++i) record.assets.push_back(NumberedAsset(i));
    record.assets[bad].camera.location =
        state::Point{.latitude = std::numeric_limits<double>::quiet_NaN(), .longitude = 1};

    auto catalog = BuildCatalog(record, "dev");

    ASSERT_FALSE(catalog.has_value());
    EXPECT_TRUE(
        catalog.error().Message().starts_with("serve: 序列化清单失败: json: unsupported value"))
        << catalog.error().Message();
  }
}

}  // namespace
}  // namespace korvalin::serve
