/*
 * Tests how the folder scope of a library token limits what a request sees, and how phones pair
 * with a library. The first tests call the path, identity and scan status functions directly on
 * temporary folders, comparing against values worked out by hand. The server tests then fill a
 * small catalog and send requests through the guard, which puts the library scope into the
 * request, so that the manifest, content index and identity can be checked against it. The pairing
 * tests extend the same fixture with more libraries and go through binding, conflicts and refused
 * bodies. Folders and library settings are changed between requests to show that a scope is a
 * picture of one moment.
 */
#include "internal/serve/scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/paths.h"
#include "internal/serve/scoped_server_testing.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"

namespace korvalin::serve {
namespace {

using fixtures::CatalogWriter;
using fixtures::FakeLibraryAccess;
using fixtures::MakeRequest;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;

// The identity as a phone or another program would compute it.
std::string OutsideIdentity(std::string_view bytes) {
  // The raw digest may itself hold zero bytes, so it is passed on with its explicit size rather
  // than as a C string.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Pins the exact bytes under the hash, since phones and stored delete jobs compare the result. The
// expected value uses the temporary path as it stands, so that path must not contain links itself.
TEST(ScopeIdentityTest, IsTheHashOfTheListedBytes) {
  std::string dir = fixtures::MakeTempDir();
  ASSERT_TRUE(base::MkdirAll(dir + "/b").has_value());
  ASSERT_TRUE(base::MkdirAll(dir + "/a").has_value());
  using namespace std::string_literals;

  // The folders go in as b, a but are hashed as a, b, because they are sorted first. The `s`
  // suffix is needed to keep the embedded zero bytes: a plain literal would end at the first one.
  EXPECT_EQ(
      DirectoryScopeIdentity("lib", {dir + "/b", dir + "/a"}, true),
      OutsideIdentity("korvalin-scope-v1\0lib\0"s + dir + "/a\0"s + dir + "/b\0photosystem"s));
  // An empty library id still gets its separator, hence the trailing zero byte; no folders and a
  // false Photos flag add nothing after it.
  EXPECT_EQ(DirectoryScopeIdentity("", {}, false), OutsideIdentity("korvalin-scope-v1\0"s));
}

// The identity depends on which folders are meant, not on how they are written: order, links, a
// trailing slash, `/./` and empty entries make no difference. The Photos flag and the library id
// do change it.
TEST(ScopeIdentityTest, SameFoldersSameIdentity) {
  std::string dir = fixtures::MakeTempDir();
  ASSERT_TRUE(base::MkdirAll(dir + "/a").has_value());
  ASSERT_TRUE(base::MkdirAll(dir + "/b").has_value());
  // `link` resolves to `a`, so listing either one must hash the same folder path.
  ASSERT_EQ(::symlink((dir + "/a").c_str(), (dir + "/link").c_str()), 0);
  const std::string want = DirectoryScopeIdentity("lib", {dir + "/a", dir + "/b"}, false);

  EXPECT_EQ(DirectoryScopeIdentity("lib", {dir + "/b", dir + "/a"}, false), want);
  EXPECT_EQ(DirectoryScopeIdentity("lib", {dir + "/link", dir + "/b/"}, false), want);
  EXPECT_EQ(DirectoryScopeIdentity("lib", {"", dir + "/a", dir + "/./b"}, false), want);
  EXPECT_NE(DirectoryScopeIdentity("lib", {dir + "/a", dir + "/b"}, true), want);
  EXPECT_NE(DirectoryScopeIdentity("lib2", {dir + "/a", dir + "/b"}, false), want);
}

// Containment goes by whole path segments after cleaning and resolving, so `/library` is not
// inside `/lib` although the strings share a prefix, and `..x.jpg` is a plain file name rather
// than a step up.
TEST(WithinDirectoriesTest, Cases) {
  std::string dir = fixtures::MakeTempDir();
  ASSERT_TRUE(base::MkdirAll(dir + "/lib/sub").has_value());
  ASSERT_TRUE(base::MkdirAll(dir + "/library").has_value());
  ASSERT_EQ(::symlink((dir + "/lib").c_str(), (dir + "/alias").c_str()), 0);
  // This file must exist: the path through `alias` counts as inside `lib` because resolving it
  // succeeds, while the absent `gone.jpg` beside it keeps its unresolved `alias` path.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/lib/sub/x.jpg", "x").has_value());
  struct Case {
    std::string path;
    bool want;
  };
  const Case kCases[] = {
      {dir + "/lib", true},
      {dir + "/lib/sub/x.jpg", true},
      {dir + "/alias/sub/x.jpg", true},
      // A link that cannot be resolved is judged by its own path.
      {dir + "/alias/sub/gone.jpg", false},
      {dir + "/lib/../library/x.jpg", false},
      {dir + "/library/x.jpg", false},
      {dir + "/lib/..x.jpg", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // The folder is given with a trailing slash to show that the folder side is cleaned too.
    EXPECT_EQ(WithinDirectories(c.path, {dir + "/lib/"}), c.want);
  }
  // An empty folder list contains nothing; it does not mean unrestricted.
  EXPECT_FALSE(WithinDirectories(dir + "/lib/x.jpg", {}));
}

// With named roots the first segment of a catalog path picks the root, after a leading slash is
// dropped: `/a/d/x.jpg` gives base `/r/a` and rest `d/x.jpg`. A root with an empty name takes the
// whole path as relative.
TEST(CatalogPathTest, RootsAndRelativePaths) {
  const state::RootMap named = {{"a", "/r/a"}, {"b", "/r/b"}};
  const state::RootMap anonymous = {{"", "/r"}};
  EXPECT_EQ(RootBaseFor(named, "a/x.jpg"), "/r/a");
  EXPECT_EQ(RootBaseFor(named, "/b/x.jpg"), "/r/b");
  EXPECT_EQ(RootBaseFor(named, "c/x.jpg"), std::nullopt);
  // A root name with nothing after it names no file, so it has no base.
  EXPECT_EQ(RootBaseFor(named, "a"), std::nullopt);
  EXPECT_EQ(RootBaseFor(anonymous, "a/x.jpg"), "/r");
  EXPECT_EQ(RelativeWithinRoot(named, "/a/d/x.jpg"), "d/x.jpg");
  // An unknown first segment is not stripped; the path comes back whole.
  EXPECT_EQ(RelativeWithinRoot(named, "c/x.jpg"), "c/x.jpg");
  EXPECT_EQ(RelativeWithinRoot(anonymous, "/x.jpg"), "x.jpg");
  EXPECT_TRUE(HasParentSegment("a/../b"));
  EXPECT_TRUE(HasParentSegment(".."));
  // Two dots inside a longer name do not make a parent segment.
  EXPECT_FALSE(HasParentSegment("a/..b/c.."));
}

TEST(ScopeScanStatusTest, KeepsTheLibrarysRoots) {
  std::string dir = fixtures::MakeTempDir();
  ASSERT_TRUE(base::MkdirAll(dir + "/a").has_value());
  ASSERT_TRUE(base::MkdirAll(dir + "/b").has_value());
  state::ScanStatus status;
  status.phase = "scanning";
  status.processed = 9;
  status.total = 30;
  status.current_root = "b";
  // The overall figures above are the sums of these roots: 4 + 5 = 9 processed and 10 + 20 = 30 in
  // total. Keeping just `a` must therefore give 4 and 10.
  status.roots = {{"a", dir + "/a", "done", 4, 10}, {"b", dir + "/b", "scanning", 5, 20}};

  state::ScanStatus got = ScopeScanStatus(status, {dir + "/a"});

  ASSERT_EQ(got.roots.size(), 1u);
  EXPECT_EQ(got.roots[0].name, "a");
  EXPECT_EQ(got.processed, 4);
  EXPECT_EQ(got.total, 10);
  // The scan is currently in `b`, which lies outside the given folder, so its name must not show
  // through; the phase is still passed on.
  EXPECT_EQ(got.current_root, "");
  EXPECT_EQ(got.phase, "scanning");
  EXPECT_EQ(ScopeScanStatus(status, {dir + "/b"}).current_root, "b");
  // Without per-root entries there is nothing to sum, so the overall figures stay as they were
  // instead of dropping to zero.
  state::ScanStatus no_roots;
  no_roots.processed = 3;
  EXPECT_EQ(ScopeScanStatus(no_roots, {dir + "/a"}).processed, 3);
}

// Catalog shared by the server tests. The library `trip` covers the folder `trip` under the photo
// root, and its bearer token is `trip-token`.
class ScopedServerTest : public fixtures::ScopedServerFixture {
 protected:
  void Fill() override {
    auto digest = [](char c) { return std::string(64, c); };
    writer_->AddAsset("in", "image", {{"f1", "trip/a.jpg", "still", "t.jpg", digest('1')}});
    writer_->AddAsset("in-video", "video", {{"f2", "trip/b.mov", "video", "", digest('2')}});
    // One member lies inside the library and the other outside, so the asset as a whole must be
    // hidden from it. `f3` gets no digest here and does not appear in the content index, even for
    // the service token.
    writer_->AddAsset("mixed", "image",
                      {{"f3", "trip/c.heic"}, {"f4", "home/c.mov", "liveVideo", "", digest('4')}});
    writer_->AddAsset("out", "image", {{"f5", "home/d.jpg", "still", "", digest('5')}});
    writer_->AddAsset("ps", "image", {{"f6", "photosystem/xyz"}}, /*on_disk=*/false);
    // One missing file inside the library and one outside, so the scoped manifest has to filter
    // this list as well.
    ASSERT_TRUE(
        writer_->store().ReplaceMissing({{"f1", "trip/a.jpg"}, {"f5", "home/d.jpg"}}).has_value());
  }
};

TEST_F(ScopedServerTest, ScopedManifestKeepsWhollyVisibleAssetsAndRecounts) {
  RecordedResponse got = Send("GET", "/v1/manifest", "Bearer trip-token");

  ASSERT_EQ(got.status, 200) << got.body;
  const std::string identity = DirectoryScopeIdentity("trip", {photos_ + "/trip"}, false);
  EXPECT_EQ(got.header.Get("X-Korvalin-Scope"), identity);
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(got.body);
  // Dumping the ordered document again must give the same bytes, which proves the body is compact
  // and keeps its key order.
  EXPECT_EQ(doc.dump(), got.body);
  std::vector<std::string> keys;
  for (const auto& asset : doc["assets"]) keys.push_back(asset["key"]);
  EXPECT_THAT(keys, ::testing::ElementsAre("in", "in-video"));
  // Counted over the two assets left: `in` is the image with a thumbnail, `in-video` the video
  // without one. Of the two missing files, just `f1` is in the library.
  EXPECT_EQ(
      doc["summary"].dump(),
      R"({"total":2,"images":1,"videos":1,"thumbnails":1,"noThumbnail":1,"new":0,"missing":1})");
  EXPECT_EQ(doc["missing"].dump(), R"([{"fileId":"f1","path":"trip/a.jpg"}])");
  EXPECT_EQ(doc["root"], photos_);

  // The Photos flag adds the Photos items; the identity moves with it.
  access_->UpdateLibrary("trip", [](fixtures::FakeLibrary& l) { l.system_photos = true; });
  RecordedResponse with_photos = Send("GET", "/v1/manifest", "Bearer trip-token");
  doc = nlohmann::ordered_json::parse(with_photos.body);
  // The two assets from before plus `ps`; `mixed` stays hidden because `f4` is still outside the
  // folders.
  EXPECT_EQ(doc["assets"].size(), 3u);
  EXPECT_EQ(doc["assets"][2]["key"], "ps");
  EXPECT_NE(with_photos.header.Get("X-Korvalin-Scope"), identity);

  // The service token sees everything, with the stored new-file count.
  RecordedResponse all = Send("GET", "/v1/manifest", ServiceBearer());
  EXPECT_EQ(nlohmann::json::parse(all.body)["assets"].size(), 5u);
}

// A scope holds the settings of the moment the guard made it. The same request is checked before
// and after its library gains a folder, and must be found outdated the second time.
TEST_F(ScopedServerTest, ScopeStillCurrentFollowsTheLibrary) {
  httpx::Request r = MakeRequest("GET", "/v1/health", "Bearer trip-token");
  // The handler does nothing; the guard is run for its side effect of putting the scope into `r`.
  httpx::Handler capture = server_->Guard([](httpx::ResponseWriter&, httpx::Request&) {});
  httpx::Record(capture, r);
  const LibraryScope* scope = LibraryScopeFrom(r);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->library_id, "trip");
  EXPECT_EQ(scope->resolved_roots, std::vector<std::string>{photos_ + "/trip"});
  EXPECT_EQ(ScopeIdentityForRequest(r, server_->AllowedRoots()), scope->identity);
  EXPECT_TRUE(LibraryScopeStillCurrent(r, access_.get()));

  access_->UpdateLibrary("trip",
                         [&](fixtures::FakeLibrary& l) { l.folders.push_back(photos_ + "/home"); });
  EXPECT_FALSE(LibraryScopeStillCurrent(r, access_.get()));

  // This request does not pass the guard, so it has no scope: it counts as current, and its
  // identity is made from the empty library id and the allowed roots.
  httpx::Request unscoped = MakeRequest("GET", "/v1/health", ServiceBearer());
  EXPECT_TRUE(LibraryScopeStillCurrent(unscoped, access_.get()));
  EXPECT_EQ(ScopeIdentityForRequest(unscoped, server_->AllowedRoots()),
            DirectoryScopeIdentity("", {photos_}, false));
}

// Content is limited by folder and by the `include` choice independently, and both limits must
// hold together.
TEST_F(ScopedServerTest, ContentFollowsScopeAndVideoChoice) {
  auto catalog = server_->SnapshotWithin(std::chrono::nanoseconds::zero());
  ASSERT_TRUE(catalog.has_value());
  auto ids = [&](std::string_view target, std::string_view authorization) {
    httpx::Request r = MakeRequest("GET", target, authorization);
    httpx::Record(server_->Guard([](httpx::ResponseWriter&, httpx::Request&) {}), r);
    ContentView view = ContentForRequest(r, *catalog, server_->AllowedRoots());
    std::vector<std::string> out;
    for (size_t i = 0; i < view.size(); ++i) {
      const state::ContentEntry e = view.Entry(i);
      // Positions must be those of the filtered view, so looking up an entry's id has to lead back
      // to the same index.
      EXPECT_EQ(view.Find(e.remote_asset_id), i);
      out.push_back(e.remote_asset_id);
    }
    EXPECT_EQ(view.Find("nope"), std::nullopt);
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(ids("/v1/health?include=video", ServiceBearer()),
              ElementsAre("f1", "f2", "f4", "f5"));
  // `f4` drops out along with `f2`: the video half of a live photo also needs `include=video`.
  EXPECT_THAT(ids("/v1/health", ServiceBearer()), ElementsAre("f1", "f5"));
  EXPECT_THAT(ids("/v1/health?include=video", "Bearer trip-token"), ElementsAre("f1", "f2"));
  // The value must match exactly; `videos` is treated like no choice at all.
  EXPECT_THAT(ids("/v1/health?include=videos", "Bearer trip-token"), ElementsAre("f1"));
  // Unscoped with videos: the snapshot's own list, not a copy.
  EXPECT_TRUE(ContentForRequest(MakeRequest("GET", "/v1/health?include=video", ""), *catalog,
                                server_->AllowedRoots())
                  .Whole());
}

TEST_F(ScopedServerTest, PathsOfMembers) {
  auto catalog = server_->SnapshotWithin(std::chrono::nanoseconds::zero());
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(ResolveOriginal("f1", **catalog, server_->AllowedRoots()), photos_ + "/trip/a.jpg");
  EXPECT_EQ(ResolveOriginal("f6", **catalog, server_->AllowedRoots()), "photosystem/xyz");
  EXPECT_EQ(ResolveOriginal("nope", **catalog, server_->AllowedRoots()), std::nullopt);
  // The snapshot was taken before the deletion and still lists `f5`, so the empty answer below
  // shows that the disk is consulted at the time of the call.
  ASSERT_EQ(::unlink((photos_ + "/home/d.jpg").c_str()), 0);
  EXPECT_EQ(ResolveOriginal("f5", **catalog, server_->AllowedRoots()), std::nullopt);
  // Unlike `ResolveOriginal`, this joins root and path without looking at the disk: the file has
  // just been deleted and its path is still given. Parent segments and the empty path are refused.
  EXPECT_EQ(AbsolutePath((*catalog)->roots, "home/d.jpg"), photos_ + "/home/d.jpg");
  EXPECT_EQ(AbsolutePath((*catalog)->roots, "../d.jpg"), std::nullopt);
  EXPECT_EQ(AbsolutePath((*catalog)->roots, ""), std::nullopt);
}

// Sets up the three binding states that pairing tells apart: `trip` is bound to `acct`, `taken` to
// `bob`, and `free` to nobody. Each accepts the code `CODE` for ten minutes of the test clock.
class PairingTest : public ScopedServerTest {
 protected:
  void SetUp() override {
    ScopedServerTest::SetUp();
    access_->AddLibrary({.id = "free", .name = "Free"});
    access_->AddLibrary(
        {.id = "taken", .name = "Taken", .account_id = "bob", .account_name = "Bob"});
    for (const char* id : {"trip", "free", "taken"}) {
      access_->IssuePairingCode(id, "CODE", clock_.Now() + std::chrono::minutes(10));
    }
  }

  // The arguments are pasted in without JSON escaping, so they must not contain quotes,
  // backslashes or control characters.
  static std::string Body(std::string_view library, std::string_view account) {
    return R"({"libraryId":")" + std::string(library) + R"(","pairingCode":"CODE","accountId":")" +
           std::string(account) + R"(","accountName":"Phone"})";
  }
};

// Asking for the status neither uses up the code nor binds anything: `free` is asked about twice
// with the same code. `conflictName` is the other account's name when the library is taken, but
// the other library's name when the account is bound elsewhere.
TEST_F(PairingTest, StatusAnswers) {
  struct Case {
    std::string library, account;
    std::string want;
  };
  const Case kCases[] = {
      {"free", "ann", R"({"result":"available","deviceName":"device-1","libraryName":"Free"})"},
      {"trip", "acct", R"({"result":"alreadyBound","deviceName":"device-1","libraryName":"Trip"})"},
      {"taken", "ann",
       R"({"result":"libraryTaken","deviceName":"device-1","libraryName":"Taken","conflictName":"Bob"})"},
      {"free", "acct",
       R"({"result":"accountBoundElsewhere","deviceName":"device-1","conflictName":"Trip"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.library + "/" + c.account);
    RecordedResponse got = Send("POST", "/v1/pair/status", "", Body(c.library, c.account));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want + "\n");
  }
  // Well-formed JSON with a wrong code is answered differently from a malformed body, and leaving
  // out `accountName` does not make the body malformed.
  RecordedResponse bad = Send("POST", "/v1/pair/status", "",
                              R"({"libraryId":"free","pairingCode":"WRONG","accountId":"a"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "pairing invalid\n");
}

// The order matters: `acct` must repeat its pairing with `trip` before it moves to `free`, because
// the move ends the old binding.
TEST_F(PairingTest, PairAnswers) {
  // Pairing again with the library already bound to this account returns the existing token, so a
  // phone that repeats the request keeps working.
  RecordedResponse again = Send("POST", "/v1/pair", "", Body("trip", "acct"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"token":"trip-token","libraryId":"trip","libraryName":"Trip",)"
                        R"("deviceID":"device-1","tlsFingerprint":""})"
                        "\n");

  RecordedResponse taken = Send("POST", "/v1/pair", "", Body("taken", "ann"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(taken.body, "{\"result\":\"libraryTaken\"}\n");

  // Being bound elsewhere is reported by the status request but does not stop the pairing itself,
  // which moves the account and issues a new token.
  RecordedResponse moved = Send("POST", "/v1/pair", "", Body("free", "acct"));
  ASSERT_EQ(moved.status, 200);
  std::string token = nlohmann::json::parse(moved.body)["token"];
  EXPECT_EQ(token.size(), 64u);
  // The new token now opens the new library; the old one no longer does.
  EXPECT_EQ(Send("GET", "/v1/health", "Bearer " + token).status, 200);
  EXPECT_EQ(Send("GET", "/v1/health", "Bearer trip-token").status, 401);
}

// Parsing is strict: an unknown member, a second object, trailing text, a wrong type, an array, an
// empty body and a 4097-character name are each refused on both paths, before any pairing result
// is given.
TEST_F(PairingTest, BadBodiesAreRefused) {
  const std::string kBodies[] = {
      R"({"libraryId":"free","pairingCode":"CODE","accountId":"ann","extra":1})",
      Body("free", "ann") + Body("free", "ann"),
      Body("free", "ann") + " x",
      R"({"libraryId":1,"pairingCode":"CODE","accountId":"ann"})",
      R"(["free"])",
      "",
      R"({"libraryId":"free","pairingCode":"CODE","accountId":"ann","accountName":")" +
          std::string(4097, 'n') + "\"}",
  };
  for (const std::string& body : kBodies) {
    SCOPED_TRACE(body.substr(0, 80));
    for (std::string_view path : {"/v1/pair", "/v1/pair/status"}) {
      RecordedResponse got = Send("POST", path, "", body);
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, "invalid request\n");
    }
  }
  // Blanks after the object are not trailing data.
  EXPECT_EQ(Send("POST", "/v1/pair/status", "", Body("free", "ann") + " \n").status, 200);
}

// With no admin console there is nothing to pair with, so both paths answer as if they did not
// exist.
TEST(PairingWithoutAdminConsoleTest, IsNotFound) {
  auto server = fixtures::NewTestServer(fixtures::TestOptions(fixtures::MakeTempDir()));
  ASSERT_NE(server, nullptr);
  for (std::string_view path : {"/v1/pair", "/v1/pair/status"}) {
    httpx::Request r = httpx::Request::Make("POST", path, "{}");
    RecordedResponse got = httpx::Record(server->ApiHandler(), r);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace korvalin::serve
