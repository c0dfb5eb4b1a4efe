/*
 * Sends deletion and verification requests through the server's handlers over real files and
 * compares the answer, the files on disk and the catalog. The fixture fills one catalog whose
 * assets lie inside the trip library, outside it, or across its border, and a request's bearer
 * decides which of them it may touch. Some tests go round the routes and use a handler, the
 * verifier or the reservation table directly, to set up states that a plain request does not
 * produce. The last two tests are tables for decoding and normalizing verify items and need no
 * server.
 */
#include "internal/serve/deletion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/identity/identity.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/reservations.h"
#include "internal/serve/scope.h"
#include "internal/serve/scoped_server_testing.h"
#include "internal/serve/serve.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/snapshot.h"
#include "internal/serve/verify.h"

namespace korvalin::serve {
namespace {

namespace fs = std::filesystem;
using fixtures::CatalogWriter;
using fixtures::FakeLibraryAccess;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;
using nlohmann::json;

// SHA-256 of "x", the content CatalogWriter gives every file.
constexpr std::string_view kSHA256OfX =
    "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
using fixtures::kTripBearer;

// File ids are 32 characters long, so one repeated letter or digit gives a readable id: a is
// trip/a.jpg, and d and e are the two halves of one live photo.
std::string ID(char c) { return std::string(32, c); }

// A library "trip" over photos/trip; the rest of photos/ lies outside it.
class DeletionTest : public fixtures::ScopedServerFixture {
 protected:
  // Points HOME below the test's own directory, because deletions move files to the Trash under
  // it. XDG_DATA_HOME would take precedence over HOME, so a value from the caller's environment
  // has to go.
  void Fill() override {
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    writer_->AddAsset("trip/a", "image", {{ID('a'), "trip/a.jpg"}});
    writer_->AddAsset("trip/b", "image", {{ID('b'), "trip/b.jpg"}});
    writer_->AddAsset("home/c", "image", {{ID('c'), "home/c.jpg"}});
    writer_->AddAsset("trip/IMG", "image",
                      {{ID('d'), "trip/IMG.JPG"}, {ID('e'), "trip/IMG.MOV", "liveVideo"}});
    writer_->AddAsset("mixed", "image",
                      {{ID('f'), "trip/m.jpg"}, {ID('1'), "home/m.mov", "liveVideo"}});
    // No file is written for this one: its path names a Photos item, so the revision and digest
    // held in the catalog are what a check has to go by.
    writer_->AddAsset("photosystem/p", "image",
                      {{ID('2'), "photosystem/cA", "still", "", std::string(64, '7')}},
                      /*on_disk=*/false);
  }

  std::string Path(std::string_view rel) const { return photos_ + "/" + std::string(rel); }

  // The revision a phone read for the file now.
  std::string Revision(std::string_view rel) const {
    // Stats the file at the time of the call, so an item must be built before its file is moved. A
    // failed stat is reported but does not stop the test.
    struct stat st {};
    EXPECT_EQ(::stat(Path(rel).c_str(), &st), 0) << rel;
    return identity::Revision(st.st_size, st.st_mtim.tv_sec, "");
  }
  json Item(char id, std::string_view rel) const {
    return {{"fileId", ID(id)}, {"revision", Revision(rel)}, {"sha256", kSHA256OfX}};
  }

  RecordedResponse Send(std::string_view method, std::string_view target,
                        std::string_view authorization = ServiceBearer(), std::string body = {}) {
    return ScopedServerFixture::Send(method, target, authorization, std::move(body));
  }

  Deletions& Desk() { return fixtures::ServerPeer::DeletionsOf(*server_); }
  std::shared_ptr<const Catalog> Snapshot() {
    auto catalog = server_->SnapshotWithin(std::chrono::nanoseconds::zero());
    EXPECT_TRUE(catalog.has_value());
    return catalog ? *catalog : nullptr;
  }

  // Takes a new snapshot for each question, so the answer reflects the request just sent and not a
  // catalog held from before it.
  bool InCatalog(char id) { return Snapshot()->Member(ID(id)) != nullptr; }
};

TEST_F(DeletionTest, LibraryTokensSeeOnlyTheirLibrary) {
  // Verification: a file of another library looks like one that is gone.
  const std::string c_query = "/v1/verify-asset?fileId=" + ID('c') +
                              "&revision=" + Revision("home/c.jpg") +
                              "&sha256=" + std::string(kSHA256OfX);
  EXPECT_EQ(Send("GET", c_query, kTripBearer).body,
            R"({"status":"missing","fileId":")" + ID('c') + "\"}\n");
  // The same query with the service bearer is verified, so its revision and digest are right and
  // the missing above comes from the library scope alone.
  EXPECT_NE(Send("GET", c_query).body.find(R"("status":"verified")"), std::string::npos);
  json batch = {{"items", {Item('c', "home/c.jpg"), Item('a', "trip/a.jpg")}}};
  const std::string results = Send("POST", "/v1/verify-assets", kTripBearer, batch.dump()).body;
  EXPECT_EQ(nlohmann::ordered_json::parse(results)["results"][0].dump(),
            R"({"index":0,"status":"missing","fileId":")" + ID('c') + "\"}");

  // Single deletion: not in the catalog, as far as this phone knows.
  RecordedResponse single = Send("DELETE", "/v1/assets/" + ID('c'), kTripBearer);
  EXPECT_EQ(single.status, 404);
  EXPECT_EQ(single.body, R"({"assetID":")" + ID('c') +
                             R"(","status":"not_in_catalog"})"
                             "\n");
  EXPECT_EQ(single.header.Get("Cache-Control"), "no-store");

  // Verified items and groups: outside the library.
  RecordedResponse items = Send("POST", "/v1/delete-verified-assets", kTripBearer,
                                json{{"items", {Item('c', "home/c.jpg")}}}.dump());
  EXPECT_EQ(items.body, R"({"deleted":[],"failed":[{"fileID":")" + ID('c') +
                            R"(","error":"outside library"}]})"
                            "\n");
  // trip/m.jpg lies inside the library, yet it is refused along with its partner: one member
  // outside is enough to reject the group, and both are reported.
  RecordedResponse groups = Send(
      "POST", "/v1/delete-verified-asset-groups", kTripBearer,
      json{{"groups", {{{"members", {Item('f', "trip/m.jpg"), Item('1', "home/m.mov")}}}}}}.dump());
  EXPECT_EQ(groups.body, R"({"groups":[{"status":"rejected","deleted":[],"failed":[{"fileID":")" +
                             ID('f') + R"(","error":"outside library"},{"fileID":")" + ID('1') +
                             R"(","error":"outside library"}]}]})"
                             "\n");
  EXPECT_TRUE(fs::exists(Path("home/c.jpg")));
  EXPECT_TRUE(fs::exists(Path("trip/m.jpg")));
}

TEST_F(DeletionTest, BulkDeletionStaysInsideTheLibrary) {
  // c lies outside the library; the asset of f has its video outside it.
  RecordedResponse bulk = Send("POST", "/v1/delete-assets", kTripBearer,
                               json{{"fileIDs", {ID('c'), ID('f'), ID('a')}}}.dump());

  EXPECT_EQ(bulk.status, 200);
  // Asked for as c, f, a and answered as a, f: the list does not follow the request's order.
  EXPECT_EQ(json::parse(bulk.body)["deleted"], json({ID('a'), ID('f')}));
  // The phone named f, but its asset includes file 1, so 1 shows up among the failures under its
  // own id. The still goes and the video stays, unlike the verified group in the test above, which
  // is rejected whole.
  EXPECT_EQ(nlohmann::ordered_json::parse(bulk.body)["failed"].dump(),
            R"([{"fileID":")" + ID('c') + R"(","error":"不在目录库中"},{"fileID":")" + ID('1') +
                R"(","error":"不在本图库目录内"}])");
  EXPECT_TRUE(fs::exists(Path("home/c.jpg")) && InCatalog('c'));
  EXPECT_TRUE(fs::exists(Path("home/m.mov")) && InCatalog('1'));
  EXPECT_FALSE(fs::exists(Path("trip/a.jpg")) || InCatalog('a'));
  // Reservations taken for the request are given back even when part of it failed.
  EXPECT_TRUE(Desk().reservations().Idle());
}

TEST_F(DeletionTest, AScopeThatChangedDuringTheRequestStopsTheDeletion) {
  // The library gains a folder after the guard scoped the request.
  auto scoped_then_changed =
      [&](std::string_view method, std::string_view target, std::string body,
          void (Deletions::*handle)(httpx::ResponseWriter&, httpx::Request&)) {
        // Guard scopes the request first, then the wrapped handler changes the library, then the
        // deletion runs with a scope that has just gone out of date. A request sent through the
        // routes would leave no point between scoping and handling at which to make the change.
        httpx::Request r = httpx::Request::Make(method, target, std::move(body));
        r.Headers().Set("Authorization", kTripBearer);
        return httpx::Record(server_->Guard([&](httpx::ResponseWriter& w, httpx::Request& scoped) {
          access_->UpdateLibrary(
              "trip", [&](fixtures::FakeLibrary& l) { l.folders.push_back(photos_ + "/home"); });
          (Desk().*handle)(w, scoped);
        }),
                             r);
      };

  // The change adds a folder, and trip/a.jpg is inside the library both before and after it. The
  // deletion is still refused, so what counts is that the scope changed, not whether the path
  // still fits.
  RecordedResponse single =
      scoped_then_changed("DELETE", "/v1/assets/" + ID('a'), "", &Deletions::HandleDeleteAsset);
  EXPECT_EQ(single.status, 500);
  EXPECT_EQ(json::parse(single.body)["errors"], json::array({ID('a') + ": 图库权限已变化"}));
  EXPECT_EQ(single.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(single.header.Get("Cache-Control"), "");

  // Takes the added folder out again, so the second request starts from the same scope as the
  // first.
  access_->UpdateLibrary("trip", [&](fixtures::FakeLibrary& l) { l.folders.pop_back(); });
  RecordedResponse items = scoped_then_changed("POST", "/v1/delete-verified-assets",
                                               json{{"items", {Item('b', "trip/b.jpg")}}}.dump(),
                                               &Deletions::HandleVerifiedDeleteAssets);
  EXPECT_EQ(json::parse(items.body)["failed"][0]["error"], "library scope changed");
  EXPECT_TRUE(fs::exists(Path("trip/a.jpg")));
  EXPECT_TRUE(fs::exists(Path("trip/b.jpg")));
}

TEST_F(DeletionTest, PhotosItemsVerifyFromTheCatalogAlone) {
  // Nothing on disk and no Photos library: the catalog's revision and digest
  // decide.
  auto catalog = Snapshot();
  const std::string digest(64, '7');
  struct Case {
    std::string name;
    std::string revision, digest;
    std::string status, detail;
  };
  // Each row changes at most one of the two values, so the status and detail point to the value
  // that differs.
  const Case kCases[] = {
      {"same revision and digest", "rev-photosystem/p", digest, "verified", ""},
      {"other digest", "rev-photosystem/p", std::string(64, '8'), "stale", "摘要不一致"},
      {"other revision", "1-2-", digest, "stale", "内容版本已变"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyAsset(*server_, *catalog, ID('2'), c.revision, c.digest);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
    // The answer carries the catalog's revision, not the one sent: the third row sends 1-2- and
    // still gets rev-photosystem/p back.
    EXPECT_EQ(got->revision, "rev-photosystem/p");
    EXPECT_EQ(got->detail, c.detail);
  }
}

TEST_F(DeletionTest, AnUnreadableFileIsAnErrorOfItsOwn) {
  // Mode 0 forbids reading the content but not stat, so the revision can still be worked out and
  // it is reading the bytes that fails.
  ASSERT_EQ(::chmod(Path("trip/a.jpg").c_str(), 0), 0);
  const std::string query = "/v1/verify-asset?fileId=" + ID('a') +
                            "&revision=" + Revision("trip/a.jpg") +
                            "&sha256=" + std::string(kSHA256OfX);
  const json batch = {{"items", {Item('a', "trip/a.jpg"), Item('b', "trip/b.jpg")}}};
  RecordedResponse single, results;
  // Root reads any file; this thread gives up that right.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability call splits its 64 bits over two structs; both capabilities
    // cleared here have low numbers and sit in the first.
    __user_cap_data_struct data[2];
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // Either capability alone would let the read through, so both go: numbers 1 and 2 give the
    // bits 2 and 4, a mask of 6. Capabilities belong to a thread on Linux, so the main test thread
    // keeps its own, and the requests have to be sent from in here.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    single = Send("GET", query);
    results = Send("POST", "/v1/verify-assets", ServiceBearer(), batch.dump());
  }).join();

  EXPECT_EQ(single.status, 500);
  EXPECT_EQ(single.body, "读取文件失败\n");
  EXPECT_EQ(results.status, 200);
  const json got = json::parse(results.body)["results"];
  EXPECT_EQ(got[0].dump(), R"({"detail":"读取文件失败","fileId":")" + ID('a') +
                               R"(","index":0,"revision":")" + Revision("trip/a.jpg") +
                               R"(","status":"error"})");
  EXPECT_EQ(got[1]["status"], "verified");
}

TEST_F(DeletionTest, AnUnpluggedRootIsNoDeletion) {
  // The whole root gone (an unplugged volume): nothing counts as removed and
  // the catalog keeps its rows.
  const std::string moved = photos_ + "-unplugged";
  // Without the root's directory MemberGoneFromDisk answers false, so both members fail and no row
  // is deleted.
  fs::rename(photos_, moved);
  RecordedResponse unplugged = Send("DELETE", "/v1/assets/" + ID('d'));
  EXPECT_EQ(unplugged.status, 500);
  const json answer = json::parse(unplugged.body);
  EXPECT_EQ(answer["removed"], 0);
  EXPECT_EQ(answer["errors"], json::array({ID('d') + ": 路径不在授权目录内或无法解析",
                                           ID('e') + ": 路径不在授权目录内或无法解析"}));
  EXPECT_TRUE(InCatalog('d'));
  EXPECT_TRUE(InCatalog('e'));

  // The root back, one member deleted by hand: that one counts as removed.
  fs::rename(moved, photos_);
  // Now the root exists and stat gives ENOENT for the video, so e counts as gone while d is moved
  // to the Trash in the usual way.
  fs::remove(Path("trip/IMG.MOV"));
  std::ofstream(dir_ + "/thumbnails/" + ID('e') + "-sdr-v2.jpg") << "cover";
  RecordedResponse back = Send("DELETE", "/v1/assets/" + ID('d'));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_FALSE(InCatalog('d'));
  EXPECT_FALSE(InCatalog('e'));
  EXPECT_FALSE(fs::exists(dir_ + "/thumbnails/" + ID('e') + "-sdr-v2.jpg"));
  EXPECT_TRUE(fs::exists(dir_ + "/home/.local/share/Trash/files/IMG.JPG"));
}

TEST_F(DeletionTest, QueuedJobsReserveTheirFilesAgainstDirectDeletions) {
  auto catalog = Snapshot();
  auto job = std::make_shared<JobReservation>();
  // The job holds a for removal and e for keeping, so the requests below meet both kinds of
  // reservation.
  for (std::string& key : MutationKeys(*server_, *catalog, std::vector<std::string>{ID('a')})) {
    job->remove.insert(std::move(key));
  }
  for (std::string& key : MutationKeys(*server_, *catalog, std::vector<std::string>{ID('e')})) {
    job->keep.insert(std::move(key));
  }
  ASSERT_EQ(Desk().reservations().Admit(job), std::nullopt);

  RecordedResponse single = Send("DELETE", "/v1/assets/" + ID('a'));
  EXPECT_EQ(single.status, 409);
  EXPECT_EQ(single.body, "file reserved by delete job\n");
  // A keeper of the job: the live photo holding it cannot go either.
  EXPECT_EQ(Send("DELETE", "/v1/assets/" + ID('d')).status, 409);
  RecordedResponse items =
      Send("POST", "/v1/delete-verified-assets", ServiceBearer(),
           json{{"items", {Item('a', "trip/a.jpg"), Item('b', "trip/b.jpg")}}}.dump());
  EXPECT_EQ(items.body, R"({"deleted":[")" + ID('b') + R"("],"failed":[{"fileID":")" + ID('a') +
                            R"(","error":"file reserved by delete job"}]})"
                            "\n");
  RecordedResponse groups =
      Send("POST", "/v1/delete-verified-asset-groups", ServiceBearer(),
           json{{"groups", {{{"members", {Item('d', "trip/IMG.JPG"), Item('e', "trip/IMG.MOV")}}}}}}
               .dump());
  EXPECT_EQ(json::parse(groups.body)["groups"][0]["failed"][1]["error"],
            "file reserved by delete job");
  // True although the job is still queued: this looks at what the direct requests reserved, and
  // they have left nothing behind.
  EXPECT_TRUE(Desk().reservations().Idle());

  // A replay of the job itself is not held up by its own reservations.
  httpx::Request replay = fixtures::MakeRequest("DELETE", "/v1/assets/" + ID('a'), ServiceBearer());
  // The context has to be set before the request is sent; it names the job, which lets the same
  // deletion that got 409 above go through.
  replay.Context().Set(
      DeleteJobContext{job, ScopeIdentityForRequest(replay, server_->AllowedRoots())});
  EXPECT_EQ(httpx::Record(handler_, replay).status, 200);

  // A finished job reserves nothing.
  Desk().reservations().SetStatus(job.get(), kJobCompleted);
  // This asset was refused above on account of keeper e. Its files are still there, so the 200
  // comes from the job's new status.
  EXPECT_EQ(Send("DELETE", "/v1/assets/" + ID('d')).status, 200);
}

TEST_F(DeletionTest, AClientThatLeftWhileWaitingGetsNothingDone) {
  base::CancelSource gone;
  // Cancelled before sending, with the lock free: LockFor takes the lock, sees the token and gives
  // the lock back, just as it does for a client that left during the wait.
  gone.Cancel();
  for (std::string_view target :
       {"/v1/assets/", "/v1/delete-verified-assets", "/v1/delete-verified-asset-groups"}) {
    SCOPED_TRACE(target);
    const bool single = target == "/v1/assets/";
    json body = target == "/v1/delete-verified-assets"
                    ? json{{"items", {Item('a', "trip/a.jpg")}}}
                    : json{{"groups", {{{"members", {Item('a', "trip/a.jpg")}}}}}};
    httpx::Request r = httpx::Request::Make(single ? "DELETE" : "POST",
                                            single ? "/v1/assets/" + ID('a') : std::string(target),
                                            single ? "" : body.dump());
    r.Headers().Set("Authorization", ServiceBearer());
    r.SetToken(gone.Token());

    RecordedResponse got = httpx::Record(handler_, r);

    EXPECT_EQ(got.body, "");
    EXPECT_TRUE(fs::exists(Path("trip/a.jpg")));
    EXPECT_TRUE(InCatalog('a'));
  }
}

TEST(DecodeVerifyItemsTest, ReadsBodiesTheWayPhonesSendThem) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<size_t> want_items;  // nullopt: does not decode
  };
  // The count tells the cases apart: an object without items decodes to 0, a malformed body does
  // not decode. An item with no fields still counts, as does a null entry, so the null row gives
  // 2; judging the fields is left to NormalizeVerifyItem.
  const Case kCases[] = {
      {"items", R"({"items":[{"fileId":"a","revision":"r","sha256":"s"}]})", 1},
      {"unknown keys are ignored", R"({"x":1,"items":[{"fileId":"a","more":[1]}]})", 1},
      {"null counts as absent", R"({"items":[null,{"fileId":null}]})", 2},
      {"what follows the first value is not read", R"({"items":[{}]} trailing {)", 1},
      {"null body", "null", 0},
      {"no items key", "{}", 0},
      {"keys match exactly", R"({"Items":[{}]})", 0},
      {"a number where a text belongs", R"({"items":[{"fileId":1}]})", std::nullopt},
      {"items not a list", R"({"items":{}})", std::nullopt},
      {"an array body", "[]", std::nullopt},
      {"cut off", R"({"items":[{"fileId":"a")", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeVerifyItems(c.body, "items");
    ASSERT_EQ(got.has_value(), c.want_items.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.want_items);
    }
  }
}

TEST(NormalizeVerifyItemTest, TrimsAndLowersOnlyWhatPhonesMaySendLoosely) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    VerifyItem item;
    bool valid;
    // Filled in for rejected items too, because the trimming happens in place even when the answer
    // is false: the blank revision row ends up with an empty text.
    std::string want_revision, want_sha;
  };
  // The id is neither trimmed nor lowered: blanks and upper case that a digest may have make an id
  // invalid. The short digest has 64 - 1 = 63 characters.
  const Case kCases[] = {
      {"as sent", {ID('a'), "1-2-", digest}, true, "1-2-", digest},
      {"blanks around revision and digest, digest in upper case",
       {ID('a'), " 1-2- \t", " " + std::string(64, 'A') + "\n"},
       true,
       "1-2-",
       digest},
      {"file id in upper case", {std::string(32, 'A'), "1-2-", digest}, false, "1-2-", digest},
      {"file id with blanks", {" " + ID('a'), "1-2-", digest}, false, "1-2-", digest},
      {"blank revision", {ID('a'), " \t", digest}, false, "", digest},
      {"short digest", {ID('a'), "r", digest.substr(1)}, false, "r", digest.substr(1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VerifyItem item = c.item;
    EXPECT_EQ(NormalizeVerifyItem(item), c.valid);
    EXPECT_EQ(item.revision, c.want_revision);
    EXPECT_EQ(item.sha256, c.want_sha);
  }
}

}  // namespace
}  // namespace korvalin::serve
