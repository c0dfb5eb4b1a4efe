// The scan roots that requests replace and add to, the anonymous root's
// promotion, roots changes against a running full scan, and the roots and
// status endpoints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/serve/maintenance.h"
#include "internal/serve/maintenance_testing.h"

namespace korvalin::serve {
namespace {

using fixtures::FakePipeline;
using fixtures::MaintenanceFixture;
using fixtures::ServerPeer;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kStarted = R"({"status":"started"})"
                                      "\n";
constexpr std::string_view kBusy = R"({"error":"scan already running","status":"busy"})"
                                   "\n";

class ScanRootsTest : public MaintenanceFixture {
 protected:
  state::RootMap Roots() {
    auto roots = Db().ReadRoots();
    EXPECT_TRUE(roots.has_value());
    return roots.value_or(state::RootMap{});
  }
  std::string PathBody(const std::string& path) { return R"({"path":")" + path + R"("})"; }
};

TEST_F(ScanRootsTest, RootsInTheBodyReplaceTheTableOrChangeNothing) {
  const std::string a = Dir("a"), b = Dir("b");
  SetRoots({{"old", Dir("old")}});
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;  // the whole error text, or its start when ending in "…"
  };
  const Case kCases[] = {
      {"anonymous beside a named root", R"({"roots":{"":")" + a + R"(","b":")" + b + R"("}})", 400,
       "scan roots invalid: anonymous root only allowed when exactly one root"},
      {"blank directory", R"({"roots":{"a":"  "}})", 400,
       "scan roots invalid: empty path for root \"a\""},
      {"name of the Photos items", R"({"roots":{"photosystem":")" + a + R"("}})", 400,
       "scan roots invalid: access: …"},
      {"name with a slash", R"({"roots":{"a/b":")" + a + R"("}})", 400,
       "scan roots invalid: access: …"},
      {"outside the allowed roots", R"({"roots":{"a":"/usr"}})", 403,
       "scan roots not in allowlist: access: …"},
      {"missing directory", R"({"roots":{"a":")" + photos_ + R"(/none"}})", 403,
       "scan roots not in allowlist: access: …"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post("/v1/scan", c.body);
    EXPECT_EQ(got.status, c.status);
    const nlohmann::json answer = JSON(got);
    EXPECT_EQ(answer.value("status", ""), c.status == 403 ? "forbidden" : "bad_request");
    if (c.want.ends_with("…")) {
      EXPECT_THAT(answer.value("error", ""), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(answer.value("error", ""), c.want);
    }
    EXPECT_EQ(Roots(), (state::RootMap{{"old", photos_ + "/old"}}));
  }
  EXPECT_FALSE(server_->ScanActive());

  auto got = Post("/v1/scan", R"({"roots":{" a ":" )" + a + R"(/ ","b":")" + b + R"("}})");
  EXPECT_EQ(got.body, kStarted);
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"a", a}, {"b", b}}));
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("a", "b"));

  // One directory under the empty name: the anonymous root.
  EXPECT_EQ(Post("/v1/scan", R"({"roots":{"":")" + a + R"("}})").body, kStarted);
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"", a}}));
}

TEST_F(ScanRootsTest, PathsBecomeRootsNamedAfterTheirDirectory) {
  const std::string first = Dir("one/Camera"), second = Dir("two/Camera"), third = Dir("x");

  // The first directory of an empty table is the anonymous root.
  EXPECT_EQ(Post("/v1/scan", PathBody(first)).body, kStarted);
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"", first}}));
  EXPECT_THAT(pipeline_.Roots(), ElementsAre(""));

  // A second one names the first after its directory; a clash counts up.
  EXPECT_EQ(Post("/v1/scan", PathBody(second)).body, kStarted);
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"Camera", first}, {"Camera-2", second}}));
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("", "Camera-2"));

  // A known directory, however written, is its root; a scan of several
  // paths covers exactly those roots, in request order.
  EXPECT_EQ(Post("/v1/scan", R"({"paths":[")" + third + R"(",")" + first + R"(/./"]})").body,
            kStarted);
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"Camera", first}, {"Camera-2", second}, {"x", third}}));
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("", "Camera-2", "x", "Camera"));
  EXPECT_THAT(RootStates(), ElementsAre("x:done", "Camera:done"));
  EXPECT_EQ(Status()->batch, "all");
}

// The anonymous root over photos/lib with a file, beside an imported Photos
// item, before the server starts.
class PromotionTest : public ScanRootsTest {
 protected:
  void Fill(const std::string& store_path) override {
    fixtures::CatalogWriter writer(store_path, {{"", Dir("lib")}});
    writer.AddAsset("sub/x.jpg", "image", {{std::string(32, '1'), "sub/x.jpg"}});
    writer.AddAsset("photosystem/cA", "image", {{std::string(32, '2'), "photosystem/cA"}},
                    /*on_disk=*/false);
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    auto records = Db().LoadRecords();
    EXPECT_TRUE(records.has_value());
    for (const identity::Record& record : *records) paths.push_back(record.path);
    return paths;
  }
  // Adding photos/more as a path and as the roots of a body: both busy,
  // with the table and the catalog's paths as they were.
  void ExpectBusyWithTheTableUnchanged() {
    const std::string more = Dir("more");
    for (const std::string& body : {PathBody(more), R"({"roots":{"more":")" + more + R"("}})"}) {
      SCOPED_TRACE(body);
      auto got = Post("/v1/scan", body);
      EXPECT_EQ(got.status, 409);
      EXPECT_EQ(got.body, kBusy);
      EXPECT_EQ(Roots(), (state::RootMap{{"", photos_ + "/lib"}}));
      EXPECT_THAT(Paths(), ElementsAre("photosystem/cA", "sub/x.jpg"));
    }
  }
};

TEST_F(PromotionTest, ASecondFolderNamesTheAnonymousRootAndMovesItsPaths) {
  fixtures::Logs logs;
  const std::string more = Dir("more");

  EXPECT_EQ(Post("/v1/scan", PathBody(more)).body, kStarted);
  AwaitIdle();

  EXPECT_EQ(Roots(), (state::RootMap{{"lib", photos_ + "/lib"}, {"more", more}}));
  EXPECT_THAT(Paths(), ElementsAre("lib/sub/x.jpg", "photosystem/cA"));
  auto assets = Db().ReadAssets();
  ASSERT_TRUE(assets.has_value());
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_EQ((*assets)[0].key, "lib/sub/x.jpg");
  EXPECT_EQ((*assets)[1].key, "photosystem/cA");
  EXPECT_EQ(logs.Count("serve: 空名根已迁为 \"lib\"（path=" + photos_ + "/lib）"), 1u);
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("more"));
}

// All of a library's folders organised at once, the unnamed root among them
// and named by a later one of them: the run covers each under its new name.
TEST_F(PromotionTest, SeveralFoldersIncludingTheAnonymousRoot) {
  const std::string lib = photos_ + "/lib", more = Dir("more");

  auto got = Post("/v1/scan", R"({"paths":[")" + lib + R"(/",")" + more + R"("]})");

  EXPECT_EQ(got.body, kStarted);
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"lib", lib}, {"more", more}}));
  EXPECT_THAT(Paths(), ElementsAre("lib/sub/x.jpg", "photosystem/cA"));
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("lib", "more"));
  EXPECT_THAT(RootStates(), ElementsAre("lib:done", "more:done"));
}

TEST_F(PromotionTest, ARunningFullScanIsStoppedBeforeTheTableChanges) {
  pipeline_.SetPlan("", {.act = FakePipeline::Act::kHold});
  EXPECT_EQ(Post("/v1/scan").body, kStarted);
  ASSERT_TRUE(pipeline_.AwaitEntered(""));
  std::shared_ptr<ScanRun> running = Current();

  EXPECT_EQ(Post("/v1/scan", PathBody(Dir("more"))).body, kStarted);

  EXPECT_TRUE(running->Done().IsCancelled());
  AwaitIdle();
  EXPECT_EQ(Roots(), (state::RootMap{{"lib", photos_ + "/lib"}, {"more", photos_ + "/more"}}));
  EXPECT_THAT(Paths(), ElementsAre("lib/sub/x.jpg", "photosystem/cA"));
  EXPECT_THAT(RootStates(), ElementsAre("more:done"));
}

TEST_F(PromotionTest, ARunThatDoesNotStopInTimeLeavesTheTableAlone) {
  ServerPeer::SetPreemptWait(*server_, 50ms);
  pipeline_.SetPlan("", {.act = FakePipeline::Act::kStubborn});
  EXPECT_EQ(Post("/v1/scan").body, kStarted);
  ASSERT_TRUE(pipeline_.AwaitEntered(""));
  ExpectBusyWithTheTableUnchanged();
  pipeline_.Release("");
  AwaitIdle();
}

// A scan of the command line still running: refused before the table
// changes, as the admission would refuse it after.
TEST_F(PromotionTest, AScanOfAnotherProcessLeavesTheTableAlone) {
  state::ScanStatus other;
  other.phase = "thumbnails";
  other.updated_at = base::UnixSeconds(clock_.Now());
  ASSERT_TRUE(Db().SetScanStatus(other).has_value());
  ExpectBusyWithTheTableUnchanged();
  EXPECT_FALSE(server_->ScanActive());
}

TEST_F(ScanRootsTest, RootsEndpoint) {
  const std::string trip = Dir("trip");
  struct Case {
    std::string name;
    std::string method;
    std::string bearer;
    int status;
    std::string want;
  };
  const std::string service = fixtures::ServiceBearer();
  const Case kCases[] = {
      {"empty table", "GET", service, 200,
       R"({"count":0,"roots":[]})"
       "\n"},
      {"HEAD", "HEAD", service, 405, ""},
      {"POST", "POST", service, 405, "方法不允许\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Send(c.method, "/v1/roots", "", c.bearer);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.want);
  }
  EXPECT_EQ(Send("HEAD", "/v1/roots").header.Get("Allow"), "GET");

  SetRoots({{"z", Dir("z")}, {"a&b", Dir("ab")}});
  EXPECT_EQ(Send("GET", "/v1/roots").body, R"({"count":2,"roots":[{"name":"a\u0026b","path":")" +
                                               photos_ + R"(/ab"},{"name":"z","path":")" + photos_ +
                                               R"(/z"}]})"
                                               "\n");
  // A library sees its own folders only, as configured, and no count.
  EXPECT_EQ(Send("GET", "/v1/roots", "", "Bearer trip-token").body,
            R"({"roots":[{"name":"trip","path":")" + trip +
                R"("}]})"
                "\n");
}

TEST_F(ScanRootsTest, ScanStatusEndpoint) {
  EXPECT_EQ(Send("GET", "/v1/scan-status").body,
            R"({"done":true,"phase":"unknown","processed":0,"total":0})"
            "\n");

  const std::string trip = Dir("trip");
  state::ScanStatus status;
  status.phase = "thumbnails";
  status.processed = 5;
  status.total = 9;
  status.started_at = 1;
  status.updated_at = base::UnixSeconds(clock_.Now()) - 121;
  status.current_root = "other";
  status.batch = "all";
  status.roots = {
      {.name = "trip", .path = trip, .state = "done", .processed = 2, .total = 2},
      {.name = "other", .path = Dir("other"), .state = "running", .processed = 3, .total = 7}};
  ASSERT_TRUE(Db().SetScanStatus(status).has_value());

  // A status nobody updated for over 120 s counts as done.
  nlohmann::json got = JSON(Send("GET", "/v1/scan-status"));
  EXPECT_EQ(got["done"], true);
  EXPECT_EQ(got["phase"], "thumbnails");
  EXPECT_EQ(got["processed"], 5);
  EXPECT_EQ(got["currentRoot"], "other");
  EXPECT_EQ(got["roots"].size(), 2u);

  // A library sees its roots, their sums and no other current root.
  got = JSON(Send("GET", "/v1/scan-status", "", "Bearer trip-token"));
  EXPECT_EQ(got["processed"], 2);
  EXPECT_EQ(got["total"], 2);
  EXPECT_FALSE(got.contains("currentRoot"));
  ASSERT_EQ(got["roots"].size(), 1u);
  EXPECT_EQ(got["roots"][0]["name"], "trip");

  status.updated_at = base::UnixSeconds(clock_.Now()) - 100;
  ASSERT_TRUE(Db().SetScanStatus(status).has_value());
  EXPECT_EQ(JSON(Send("GET", "/v1/scan-status"))["done"], false);
  EXPECT_EQ(Send("HEAD", "/v1/scan-status").status, 200);
}

}  // namespace
}  // namespace korvalin::serve
