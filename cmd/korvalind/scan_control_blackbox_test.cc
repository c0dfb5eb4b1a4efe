// Black-box tests of scan control: the built daemon on a free loopback port
// starts, cancels and reports scans root by root, keeps its roots table and
// reconciles the catalog with the disk, over real photo trees and a real
// catalog. Where a test must catch the daemon in the middle of a run, it
// preloads a small library that holds the daemon at one named file until
// the test lets it go.

#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"

namespace korvalin::cli::blackbox {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Writes to a catalog as another program would, waiting for its lock.
void ExecSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path fails here instead of making an empty database.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
  // sqlite3_free does nothing with a null pointer, so success needs no separate branch.
  sqlite3_free(error);
  sqlite3_close(db);
}

// Gives the text as a JSON string, quotes and escapes included, ready to be put into hand-written
// JSON.
std::string Quoted(const std::string& text) { return json(text).dump(); }

// Each test gets a fresh photo tree but starts the daemon itself, because several must first fill
// or alter the catalog. Start sets `port_`, which Post and GetJSON then use, so neither may be
// called before it. PathsIn reads the database file directly and needs no daemon.
class ScanControlBlackboxTest : public ::testing::Test {
 protected:
  // Picks a new free port each time and returns once something listens there. `env` adds variables
  // for this daemon only, such as those a Stall needs. TLS is off because the request helpers
  // speak plain HTTP.
  void Start(const std::vector<std::string>& env = {}) {
    port_ = FreePort();
    daemon_.emplace(ServeArgs(*tree_, port_, {"--mdns=false", "--tls=false"}), ServeEnv(env));
    ASSERT_TRUE(WaitForListener(port_));
  }
  // Also checks that SIGTERM leads to exit status 0. Clearing `daemon_` afterwards lets the test
  // replace the tree or call Start again.
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Err();
    daemon_.reset();
  }

  CurlAnswer Post(const std::string& path, const std::optional<std::string>& body = {}) {
    return Send("POST", "http", port_, path, kToken, body);
  }
  // A wrong status is recorded without ending the test, and a body that is not JSON comes back as
  // a discarded value instead of throwing from the parser.
  json GetJSON(const std::string& path) {
    const CurlAnswer got = Get("http", port_, path);
    EXPECT_EQ(got.status, 200) << path << ": " << got.body;
    return json::parse(got.body, nullptr, /*allow_exceptions=*/false);
  }
  std::string Dir(const std::string& name) { return tree_->Photos() + "/" + name; }
  std::string RootsBody(const std::vector<std::string>& names) {
    // A json object keeps its keys sorted, so the order of `names` does not reach the daemon:
    // {"c", "a", "b"} is sent as a, b, c.
    json roots = json::object();
    for (const std::string& name : names) roots[name] = Dir(name);
    return json{{"roots", roots}}.dump();
  }

  // Waits until the stored scan status says done; returns it.
  json AwaitScanDone() {
    // Returns the first status that says done and cannot tell one run from another. A test that
    // starts a second run therefore depends on the POST having already replaced the first run's
    // status.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      json status = GetJSON("/v1/scan-status");
      if (status.value("done", false)) return status;
      // Checked after the poll, so the status is read at least once, and on a timeout the caller
      // still gets the last one to compare.
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the scan never ended: " << status.dump();
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Turns each root into "name:state" and keeps the order of the answer, so ElementsAre checks the
  // scan order as well as the states.
  static std::vector<std::string> RootStates(const json& status) {
    std::vector<std::string> out;
    for (const json& root : status.value("roots", json::array())) {
      out.push_back(root.value("name", "") + ":" + root.value("state", ""));
    }
    return out;
  }
  // The paths of a catalog table (files, missing) in byte order.
  std::vector<std::string> PathsIn(const std::string& table) {
    CatalogReader catalog(tree_->StatePath());
    std::vector<std::string> paths;
    for (const auto& row : catalog.Rows("SELECT path FROM " + table + " ORDER BY path")) {
      paths.push_back(row[0]);
    }
    return paths;
  }
  std::vector<std::string> CatalogPaths() { return PathsIn("files"); }

  // A fresh tree may replace it once the daemon has stopped.
  std::unique_ptr<PhotoTree> tree_ = std::make_unique<PhotoTree>("scanctl");
  int port_ = 0;
  std::optional<Child> daemon_;
};

// The daemon starts on a library that was never scanned, and each request must leave it that way.
// Folder a lies inside the allowed roots, so bodies naming it are refused for the rule under test
// and not for where it is; /usr lies outside.
TEST_F(ScanControlBlackboxTest, RefusalsOfMethodsBodiesRootsAndAnEmptyLibrary) {
  fs::create_directories(Dir("a"));
  Start();
  struct Case {
    std::string name;
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string want;  // the whole body, or its start when ending in "…"
  };
  const std::string none =
      R"({"error":"no scan roots configured; POST /v1/scan with roots/path or run korvalind scan --root first","status":"no_roots"})";
  const std::vector<Case> kCases = {
      {"GET of the trigger", "GET", "/v1/scan", {}, 405, "方法不允许"},
      {"PUT of the cancel", "PUT", "/v1/scan-cancel", {}, 405, "方法不允许"},
      {"no roots yet", "POST", "/v1/scan", {}, 400, none},
      {"not JSON", "POST", "/v1/scan", "{\"paths\":", 400, R"({"error":"invalid JSON: …)"},
      {"path and paths", "POST", "/v1/scan", R"({"path":")" + Dir("a") + R"(","paths":["/x"]})",
       400, R"({"error":"path and paths are mutually exclusive","status":"bad_request"})"},
      {"paths of a reconciliation", "POST", "/v1/scan?mode=verify",
       R"({"paths":[")" + Dir("a") + R"("]})", 400,
       R"({"error":"roots/path body only allowed for full scan","status":"bad_request"})"},
      {"a root outside the allowed roots", "POST", "/v1/scan", R"({"path":"/usr"})", 403,
       R"({"error":"scan roots not in allowlist: …)"},
      {"roots outside the allowed roots", "POST", "/v1/scan", R"({"roots":{"u":"/usr"}})", 403,
       R"({"error":"scan roots not in allowlist: …)"},
      {"an anonymous root beside another", "POST", "/v1/scan",
       R"({"roots":{"":")" + Dir("a") + R"(","b":")" + Dir("a") + R"("}})", 400,
       R"({"error":"scan roots invalid: anonymous root only allowed when exactly one root","status":"bad_request"})"},
      {"cancel, not JSON", "POST", "/v1/scan-cancel", "nope", 400,
       R"({"error":"invalid JSON","status":"bad_request"})"},
      {"cancel without a run", "POST", "/v1/scan-cancel", {}, 200, R"({"status":"idle"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CurlAnswer got = Send(c.method, "http", port_, c.path, kToken, c.body);
    EXPECT_EQ(got.status, c.status);
    if (c.want.ends_with("…")) {
      // The "…" that marks a prefix takes three bytes in UTF-8, hence the 3.
      EXPECT_THAT(got.body, StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      // Answers end in a line feed, which the table leaves out.
      EXPECT_EQ(got.body, c.want + "\n");
    }
  }
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(GetJSON("/v1/scan-status"),
            json::parse(R"({"phase":"unknown","processed":0,"total":0,"done":true})"));
  EXPECT_EQ(GetJSON("/v1/roots"), json::parse(R"({"roots":[],"count":0})"));
  // Nothing of the refused requests reached the catalog.
  CatalogReader catalog(tree_->StatePath());
  EXPECT_EQ(catalog.Meta("roots"), "");
  EXPECT_EQ(catalog.Meta("root"), "");
}

// The status is written straight into the catalog, as a scan in another process would leave it.
// Ages of 100 s and 121 s lie on either side of the 120 s limit. Age only grows while the test
// runs, so the first leaves 20 s for a slow machine and the second needs just one second past the
// limit.
TEST_F(ScanControlBlackboxTest, AStatusNobodyUpdatesForTwoMinutesCountsAsDone) {
  tree_->Image("a/1.jpg", 1);
  ASSERT_EQ(RunKorvalind(tree_->ScanArgs({"a=" + Dir("a")})).status, 0);
  const auto write_status = [&](int age_seconds) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The start lies 600 s back in both cases, so only `updatedAt` can make the difference.
    json left = {
        {"phase", "thumbnails"},          {"processed", 1}, {"total", 4}, {"startedAt", now - 600},
        {"updatedAt", now - age_seconds}, {"done", false}};
    // UPDATE changes nothing when the row is absent, so the command-line scan above must have
    // stored a status first.
    ExecSQL(tree_->StatePath(),
            "UPDATE meta SET v = '" + left.dump() + "' WHERE k = 'scan.status'");
  };
  Start();

  // Another scan updated it 100 s ago: it still runs.
  write_status(100);
  EXPECT_EQ(GetJSON("/v1/scan-status")["done"], false);
  const CurlAnswer busy = Post("/v1/scan");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"scan already running","status":"busy"})"
                       "\n");

  // One left by a crash 121 s ago no longer blocks.
  write_status(121);
  json left = GetJSON("/v1/scan-status");
  EXPECT_EQ(left["done"], true);
  // Only `done` is turned to true by the age; the phase still reads as the interrupted scan left
  // it.
  EXPECT_EQ(left["phase"], "thumbnails");
  // Sent without a body, this scans the roots already in the table, here the one stored by the
  // command line.
  EXPECT_EQ(Post("/v1/scan").status, 202);
  const json status = AwaitScanDone();
  EXPECT_EQ(status["phase"], "done");
  EXPECT_THAT(RootStates(status), ElementsAre("a:done"));
}

TEST_F(ScanControlBlackboxTest, RootsAreScannedInOrderAndVanishedOnesSkipped) {
  tree_->Image("c/3.jpg", 3);
  tree_->Image("a/1.jpg", 1);
  tree_->Image("b/2.jpg", 2);
  Start();

  // The roots the body names replace the table; the run covers them all in
  // name order.
  ASSERT_EQ(Post("/v1/scan", RootsBody({"c", "a", "b"})).status, 202);
  json status = AwaitScanDone();
  EXPECT_EQ(status["phase"], "done");
  // "all" marks a run over the whole table; a run for a single added folder reports "one", as the
  // next test shows.
  EXPECT_EQ(status["batch"], "all");
  EXPECT_FALSE(status.contains("error"));
  EXPECT_THAT(RootStates(status), ElementsAre("a:done", "b:done", "c:done"));
  EXPECT_EQ(status["processed"], 3);
  EXPECT_THAT(CatalogPaths(), ElementsAre("a/1.jpg", "b/2.jpg", "c/3.jpg"));
  {
    CatalogReader catalog(tree_->StatePath());
    // Keyed by the root's directory, not by its name, hence the lookups through Dir(name).
    const json organized = json::parse(catalog.Meta("organize.done"));
    for (const std::string name : {"a", "b", "c"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(organized.contains(Dir(name)));
      EXPECT_EQ(organized[Dir(name)]["files"], 1);
      EXPECT_EQ(organized[Dir(name)]["version"], 1);
    }
  }
  EXPECT_EQ(GetJSON("/v1/roots")["count"], 3);

  // A root whose folder went away is skipped; the others are scanned, and
  // its files stay in the catalog.
  fs::remove_all(Dir("b"));
  // No body this time: the table still lists b, which is how its absence can be noticed.
  ASSERT_EQ(Post("/v1/scan").status, 202);
  status = AwaitScanDone();
  EXPECT_EQ(status["phase"], "done");
  EXPECT_THAT(RootStates(status), ElementsAre("a:done", "b:skipped", "c:done"));
  EXPECT_TRUE(daemon_->ReadErrUntil("serve: 扫描根 \"b\" 不可用，已跳过: stat " + Dir("b") +
                                    ": no such file or directory"));
  EXPECT_THAT(CatalogPaths(), ElementsAre("a/1.jpg", "b/2.jpg", "c/3.jpg"));

  // With every folder gone the run fails.
  fs::remove_all(Dir("a"));
  fs::remove_all(Dir("c"));
  ASSERT_EQ(Post("/v1/scan").status, 202);
  status = AwaitScanDone();
  // One vanished root leaves the run "done"; it fails only when no root is left to scan.
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["error"], "没有可用的扫描根");
  EXPECT_THAT(RootStates(status), ElementsAre("a:skipped", "b:skipped", "c:skipped"));
  Stop();
}

// Files of a lone unnamed root are stored without a prefix, so lib/sub/1.jpg is "sub/1.jpg". Once
// a second folder joins, the first root takes its folder's name and the stored path becomes
// "lib/sub/1.jpg". The Photos item belongs to neither folder and must keep its path and key.
TEST_F(ScanControlBlackboxTest, ASecondFolderNamesTheAnonymousRoot) {
  tree_->Image("lib/sub/1.jpg", 1);
  tree_->Image("more/2.jpg", 2);
  ASSERT_EQ(RunKorvalind(tree_->ScanArgs({Dir("lib")})).status, 0);
  // An imported Photos item beside the scanned files.
  const std::string photos_id(32, 'e');
  // The item needs a row in each of three tables, tied together by its file id and asset key; the
  // checks at the end follow the same ties.
  ExecSQL(tree_->StatePath(),
          "INSERT INTO files(file_id, path, size, mod_time, content_hash) VALUES ('" + photos_id +
              "', 'photosystem/cA', 1, 1, '');"
              "INSERT INTO assets(asset_key, revision, primary_file_id, kind, taken_at, "
              "time_source) VALUES ('photosystem/cA', 'pk-1', '" +
              photos_id +
              "', 'image', 1, 'photosystem');"
              "INSERT INTO members(file_id, asset_key) VALUES ('" +
              photos_id + "', 'photosystem/cA');");
  EXPECT_THAT(CatalogPaths(), ElementsAre("photosystem/cA", "sub/1.jpg"));
  Start();

  ASSERT_EQ(Post("/v1/scan", R"({"path":")" + Dir("more") + R"("})").status, 202);
  const json status = AwaitScanDone();

  // Only the new folder is scanned, although the table now has two roots; the paths under lib
  // change without lib being listed in this run.
  EXPECT_THAT(RootStates(status), ElementsAre("more:done"));
  EXPECT_EQ(status["batch"], "one");
  EXPECT_EQ(GetJSON("/v1/roots"),
            json::parse(R"({"count":2,"roots":[{"name":"lib","path":)" + Quoted(Dir("lib")) +
                        R"(},{"name":"more","path":)" + Quoted(Dir("more")) + "}]}"));
  EXPECT_THAT(CatalogPaths(), ElementsAre("lib/sub/1.jpg", "more/2.jpg", "photosystem/cA"));
  CatalogReader catalog(tree_->StatePath());
  EXPECT_EQ(catalog.Value("SELECT asset_key FROM members WHERE file_id = ?1", {photos_id}),
            "photosystem/cA");
  // One row means the renaming neither dropped the asset nor stored it twice.
  EXPECT_EQ(catalog.Value("SELECT COUNT(*) FROM assets WHERE asset_key = 'photosystem/cA'"), "1");
  EXPECT_TRUE(daemon_->ReadErrUntil("serve: 空名根已迁为 \"lib\"（path=" + Dir("lib") + "）"));
}

// The only file in b carries the name the Stall waits for, so the daemon is held inside b when a
// is finished and c has not begun. The cancel is sent at that point, which makes the outcome of
// each root predictable.
TEST_F(ScanControlBlackboxTest, CancellingAWholeRunOrOneRoot) {
  struct Case {
    std::string name;
    bool one_root;
    std::string want_answer;
    std::vector<std::string> want_states;
    std::string want_error;
    std::vector<std::string> want_paths;
  };
  const Case kCases[] = {
      {"one root of a batch",
       true,
       R"({"root":"b","status":"cancelling_root"})",
       {"a:done", "b:cancelled", "c:done"},
       "",
       {"a/1.jpg", "c/3.jpg"}},
      {"the whole run",
       false,
       R"({"status":"cancelling"})",
       {"a:done", "b:cancelled", "c:cancelled"},
       "cancelled",
       {"a/1.jpg"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case gives the second one an empty catalog, so its paths cannot come
    // from the first. The daemon of the previous case has been stopped by then.
    tree_ = std::make_unique<PhotoTree>("scanctl-cancel");
    tree_->Image("a/1.jpg", 1);
    tree_->Image("c/3.jpg", 3);
    // The pid keeps the held name apart from that of another test process running at the same
    // time.
    const Stall stall("stall-" + std::to_string(::getpid()) + ".jpg");
    tree_->Image("b/" + stall.Name(), 2);
    Start(stall.Env());

    ASSERT_EQ(Post("/v1/scan", RootsBody({"a", "b", "c"})).status, 202);
    // Without this wait the status could be read before b is running.
    stall.AwaitReached();
    const json during = GetJSON("/v1/scan-status");
    EXPECT_EQ(during["currentRoot"], "b");
    EXPECT_THAT(RootStates(during), ElementsAre("a:done", "b:running", "c:pending"));
    // The request names the root by its folder, while the answer gives its name, "b".
    const CurlAnswer cancel = c.one_root
                                  ? Post("/v1/scan-cancel", R"({"path":")" + Dir("b") + R"("})")
                                  : Post("/v1/scan-cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, c.want_answer + "\n");
    // Released only after the cancel was answered; the other way round b could finish first and
    // end as done.
    stall.Release();

    const json status = AwaitScanDone();
    EXPECT_THAT(RootStates(status), ElementsAreArray(c.want_states));
    // A cancelled run ends in phase "done" too; what tells it apart is the error "cancelled".
    // Cancelling one root sets no error, because the run goes on to c.
    EXPECT_EQ(status["phase"], "done");
    EXPECT_EQ(status.value("error", ""), c.want_error);
    // After the whole run is cancelled the status still names the root it stopped in; a run that
    // went on to its end names none.
    EXPECT_EQ(status.value("currentRoot", ""), c.one_root ? "" : "b");
    EXPECT_EQ(CatalogPaths(), c.want_paths);
    Stop();
  }
}

// Roots a (two files) and b (one file), scanned by the command line.
class ReconcileBlackboxTest : public ScanControlBlackboxTest {
 protected:
  // The catalog is filled before any daemon runs. The tests then change the disk and only
  // afterwards call Start, so the reconciliation has a difference to find.
  void SetUp() override {
    tree_->Image("a/1.jpg", 1);
    tree_->Image("a/2.jpg", 2);
    tree_->Image("b/3.jpg", 3);
    ASSERT_EQ(RunKorvalind(tree_->ScanArgs({"a=" + Dir("a"), "b=" + Dir("b")})).status, 0);
  }
  std::vector<std::string> Missing() { return PathsIn("missing"); }
};

// Root a can still be read, so the absence of 2.jpg counts as a deletion. The whole folder of b is
// gone, as with an unplugged disk, so nothing is concluded about 3.jpg and it stays in the
// catalog.
TEST_F(ReconcileBlackboxTest, ADeletedFileIsRecordedMissingAndAnUnpluggedRootSpared) {
  fs::remove(Dir("a") + "/2.jpg");
  fs::rename(Dir("b"), tree_->Photos() + "/b-unplugged");
  Start();

  EXPECT_EQ(Post("/v1/scan?mode=verify").status, 202);

  // The 202 comes before the work is done and the scan status does not follow a reconciliation, so
  // the test waits for the last field of the log line.
  ASSERT_TRUE(daemon_->ReadErrUntil("elapsedMs="));
  // The three files are those in the catalog beforehand; one pruned leaves the two paths checked
  // below.
  EXPECT_THAT(daemon_->Err(), HasSubstr("serve: 轻量对账完成 files=3 missing=1 pruned=1 "
                                        "unreadable=0 skippedUnavailableRoots=1 elapsedMs="));
  EXPECT_THAT(Missing(), ElementsAre("a/2.jpg"));
  EXPECT_THAT(CatalogPaths(), ElementsAre("a/1.jpg", "b/3.jpg"));
  const json manifest = GetJSON("/v1/manifest");
  ASSERT_EQ(manifest["missing"].size(), 1u);
  EXPECT_EQ(manifest["missing"][0]["path"], "a/2.jpg");
  // Counts a/1.jpg and also b/3.jpg, although the folder of b is away.
  EXPECT_EQ(manifest["summary"]["total"], 2);
  // A reconciliation leaves the scan status alone.
  EXPECT_EQ(GetJSON("/v1/scan-status")["phase"], "done");
  Stop();
}

// Holds the daemon at 1.jpg, which still exists, while 2.jpg is already gone. A run killed there
// must leave no trace of the deletion: the paths, the missing table and the generation all have to
// read as before.
TEST_F(ReconcileBlackboxTest, KilledMidwayItChangesNothing) {
  const Stall stall("1.jpg");
  fs::remove(Dir("a") + "/2.jpg");
  const std::vector<std::string> paths = CatalogPaths();
  // Read before the daemon starts, so that anything it writes would show as a difference.
  const std::string generation = CatalogReader(tree_->StatePath()).Meta("generation");
  Start(stall.Env());

  EXPECT_EQ(Post("/v1/scan?mode=verify").status, 202);
  stall.AwaitReached();
  daemon_->Signal(SIGKILL);
  // Collects the killed process, so it can no longer write when the catalog is read below; Stop
  // would not do, as it expects exit status 0.
  daemon_->Reap();
  daemon_.reset();

  EXPECT_EQ(CatalogPaths(), paths);
  EXPECT_THAT(Missing(), IsEmpty());
  EXPECT_EQ(CatalogReader(tree_->StatePath()).Meta("generation"), generation);

  // The same run to its end does change the catalog.
  Start();
  EXPECT_EQ(Post("/v1/scan?mode=verify").status, 202);
  ASSERT_TRUE(daemon_->ReadErrUntil("elapsedMs="));
  EXPECT_THAT(Missing(), ElementsAre("a/2.jpg"));
  Stop();
}

}  // namespace
}  // namespace korvalin::cli::blackbox
