// The scan slot: its rules, admission and pre-emption, cancellation, the
// follow-up face run, and the two endpoints that start and cancel runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/maintenance_testing.h"

namespace korvalin::serve {
namespace {

using fixtures::Eventually;
using fixtures::FakePipeline;
using fixtures::MaintenanceFixture;
using fixtures::ServerPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The same instant as `now` in the first test's table, so the ages there are exact to the second.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Sets the fields that SettleScanStatus is tested on and leaves the others at their defaults. In
// the fixture tests below, `Status()` without arguments is a member of the fixture and hides this
// function.
state::ScanStatus Status(std::string phase, bool done, int64_t updated_at) {
  state::ScanStatus status;
  status.phase = std::move(phase);
  status.done = done;
  status.updated_at = updated_at;
  return status;
}

// A status counts as finished when its flag says so, when its phase is empty or terminal, or when
// it has gone too long without an update. The age limit is exclusive: 120 seconds is still a live
// scan, 121 is not. An update time of 0 means unknown, not infinitely old, so such a status stays
// unfinished.
TEST(SettleScanStatusTest, CountsFinishedAndStaleStatusesAsDone) {
  struct Case {
    std::string name;
    state::ScanStatus status;
    bool want_done;
  };
  const int64_t now = 1700000000;
  const Case kCases[] = {
      {"done stays done", Status("walking", true, now), true},
      {"empty phase", Status("", false, now), true},
      {"phase done", Status("done", false, now), true},
      {"phase failed", Status("failed", false, now), true},
      {"walking, updated now", Status("walking", false, now), false},
      {"updated 100 s ago", Status("thumbnails", false, now - 100), false},
      {"updated 120 s ago", Status("thumbnails", false, now - 120), false},
      {"updated 121 s ago: a crashed scan", Status("walking", false, now - 121), true},
      {"never updated", Status("walking", false, 0), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The flag alone is compared; what settling does to the phase or the error is not pinned down
    // here.
    EXPECT_EQ(SettleScanStatus(c.status, kNow).done, c.want_done);
  }
}

// The names are looked up in the current root table, then matched with the stored progress by name
// or by directory. Progress entries keep the name and spelling a root had when its run began, so a
// match by name alone would miss renamed roots.
TEST(NamedScanRepeatTest, DecidesByTheStoredStateOfEachNamedRoot) {
  state::ScanStatus status;
  // The entries differ from the table on purpose: "c" is stored with a trailing slash, and "old"
  // stands for the directory that the table now calls "e".
  status.roots = {{.name = "a", .path = "/p/a", .state = "done"},
                  {.name = "b", .path = "/p/b", .state = "running"},
                  {.name = "c", .path = "/p/c/", .state = "pending"},
                  {.name = "d", .path = "/p/d", .state = "skipped"},
                  {.name = "old", .path = "/p/e", .state = "done"}};
  // "f" has no progress entry at all, which makes it a root that the run does not cover.
  const state::RootMap roots = {{"a", "/p/a"}, {"b", "/p/b"}, {"c", "/p/c"},
                                {"d", "/p/d"}, {"e", "/p/e"}, {"f", "/p/f"}};
  struct Case {
    std::vector<std::string> names;
    Repeat want;
  };
  // Busy outranks again, whatever the order of the names. For {"d", "c"}, the skipped "d" alone
  // would give kAgain, but "c" is still pending, so the answer is kBusy; the search must not stop
  // at the first name that needs another run. An empty list is accepted.
  const Case kCases[] = {
      {{}, Repeat::kAccept},        {{"a"}, Repeat::kAccept},
      {{"a", "b"}, Repeat::kBusy},  {{"c"}, Repeat::kBusy},  // found by its cleaned directory
      {{"d", "c"}, Repeat::kBusy},  {{"d"}, Repeat::kAgain},
      {{"a", "f"}, Repeat::kAgain},  // a root the current run does not cover
      {{"e"}, Repeat::kAccept},      // renamed since, found by directory
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(NamedScanRepeat(status, roots, c.names), c.want);
  }
}

// The value is matched with its case, an unknown value falls back to a full scan instead of an
// error, and the first of several `mode` parameters counts. Of these kinds, faces alone sets the
// idle bypass.
TEST(ScanModeTest, ModeQueryPicksTheKind) {
  struct Case {
    std::string target;
    std::string_view kind;
    bool bypass;
  };
  const Case kCases[] = {
      {"/v1/scan", kRunFull, false},
      {"/v1/scan?mode=faces", kRunFaces, true},
      {"/v1/scan?mode=verify", kRunVerify, false},
      {"/v1/scan?mode=maintenance", kRunMaintenance, false},
      {"/v1/scan?mode=Verify", kRunFull, false},
      {"/v1/scan?mode=anything", kRunFull, false},
      {"/v1/scan?mode=verify&mode=faces", kRunVerify, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    httpx::Request r = httpx::Request::Make("POST", c.target);
    const ScanMode mode = ScanModeFromRequest(r);
    EXPECT_EQ(mode.kind, c.kind);
    EXPECT_EQ(mode.bypass_idle, c.bypass);
  }
}

// Runs both steps that a body goes through: decoding the JSON, then choosing the paths from it. A
// failure of either step must carry the expected message prefix.
TEST(ScanTriggerBodyTest, DecodesLenientlyAndSelectsPaths) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want_paths;
    std::map<std::string, std::string> want_roots;
    std::string want_error;  // prefix; empty: success
  };
  // Path and paths exclude each other after trimming, not before: {"path":"/p/a","paths":[" "]}
  // leaves no entry in `paths`, so it is accepted as the single path /p/a. A repeated path is also
  // detected after trimming, so "/p/a" and " /p/a " count as one.
  const Case kCases[] = {
      {"no body", "", {}, {}, ""},
      {"white space is no body", " \n\t ", {}, {}, ""},
      {"one path, trimmed", R"({"path":" /p/a "})", {"/p/a"}, {}, ""},
      {"paths trimmed, blanks and repeats dropped",
       R"({"path":" ","paths":["/p/a"," /p/a","","/p/b"]})",
       {"/p/a", "/p/b"},
       {},
       ""},
      {"unknown keys ignored, null is absent",
       R"({"extra":1,"paths":null,"roots":{"x":"/p/x"}})",
       {},
       {{"x", "/p/x"}},
       ""},
      {"path and paths",
       R"({"path":"/p/a","paths":["/p/b"]})",
       {},
       {},
       "path and paths are mutually exclusive"},
      {"path and only blank paths", R"({"path":"/p/a","paths":[" "]})", {"/p/a"}, {}, ""},
      {"not JSON", "{roots", {}, {}, "invalid JSON: "},
      {"not an object",
       "[]",
       {},
       {},
       "invalid JSON: json: cannot unmarshal array into Go value of type serve.scanTriggerBody"},
      {"roots of the wrong type", R"({"roots":["/p"]})", {}, {}, "invalid JSON: json: cannot"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    httpx::Request r = httpx::Request::Make("POST", "/v1/scan", c.body);

    auto trigger = DecodeScanTriggerBody(r);
    // Starts as an error because a default-made result would hold an empty list and look like a
    // success when decoding failed and the second step never ran.
    base::Result<std::vector<std::string>> paths = std::unexpected(base::Error::New("unset"));
    if (trigger) paths = SelectedScanPaths(*trigger);

    if (!c.want_error.empty()) {
      const base::Error& err = trigger ? paths.error() : trigger.error();
      ASSERT_TRUE(!trigger || !paths);
      EXPECT_THAT(err.Message(), StartsWith(c.want_error));
      // The checks below read the values of both results, which a failed step does not have.
      continue;
    }
    ASSERT_TRUE(trigger.has_value()) << trigger.error().Message();
    ASSERT_TRUE(paths.has_value()) << paths.error().Message();
    EXPECT_EQ(*paths, c.want_paths);
    EXPECT_EQ(trigger->roots, c.want_roots);
  }
}

// A run without names takes its roots from the table in name order, so "a" comes first although
// "b" was entered first. A run with names keeps the order of the request: {"c", "a"} gives c, then
// a.
TEST(InitialFullScanStatusTest, ListsTheRunsRootsPending) {
  const state::RootMap roots = {{"b", "/p/b"}, {"a", "/p/a"}, {"c", "/p/c"}};
  ScanRun all(std::string(kRunFull), false, {});
  ScanRun named(std::string(kRunFull), false, {"c", "a"});
  ScanRun one(std::string(kRunFull), false, {"b"});

  state::ScanStatus status = InitialFullScanStatus(all, roots, 1700000000);
  EXPECT_EQ(status.phase, "walking");
  EXPECT_EQ(status.started_at, 1700000000);
  EXPECT_EQ(status.updated_at, 1700000000);
  EXPECT_FALSE(status.done);
  EXPECT_EQ(status.batch, "all");
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(status.roots.size(), 3u);
  EXPECT_EQ(status.roots[0].name, "a");
  EXPECT_EQ(status.roots[0].path, "/p/a");
  EXPECT_EQ(status.roots[0].state, "pending");
  EXPECT_EQ(status.roots[2].name, "c");

  status = InitialFullScanStatus(named, roots, 1);
  // Two named roots already make a batch; "one" is kept for a run of a single named root.
  EXPECT_EQ(status.batch, "all");
  ASSERT_EQ(status.roots.size(), 2u);
  EXPECT_EQ(status.roots[0].name, "c");
  EXPECT_EQ(status.roots[1].name, "a");

  EXPECT_EQ(InitialFullScanStatus(one, roots, 1).batch, "one");
}

// In a batch, skipping a root cancels the token of the root in progress and remembers the name,
// while the run itself goes on. A run with nothing else to go on to is stopped as a whole.
TEST(ScanRunTest, SkipRootAbortsTheCurrentRootOfABatchAndStopsAnyOtherRun) {
  ScanRun batch(std::string(kRunFull), false, {});
  // Stands for the first root's turn. The token belongs to that turn, and the next call replaces
  // it.
  base::CancelToken first = batch.ResetRootCancel();
  batch.SkipRoot("later");
  EXPECT_TRUE(first.IsCancelled());
  EXPECT_FALSE(batch.Cancelled().IsCancelled());
  EXPECT_TRUE(batch.ShouldSkip("later"));
  EXPECT_FALSE(batch.ShouldSkip("other"));
  // The next root needs a token that the earlier skip has not touched, or it would be aborted
  // before it began.
  base::CancelToken second = batch.ResetRootCancel();
  EXPECT_FALSE(second.IsCancelled());
  // Stopping the run must reach the current root's token too, since work that watches that token
  // would otherwise go on.
  batch.Stop();
  EXPECT_TRUE(second.IsCancelled());

  // The full run here has one named root, and the other kinds do not work as a batch of roots. For
  // the last three, the skipped name is not even among the run's names, and the run still stops.
  for (const auto& [kind, names] :
       std::vector<std::pair<std::string_view, std::vector<std::string>>>{
           {kRunFull, {"one"}}, {kRunVerify, {}}, {kRunFaces, {}}, {kRunMaintenance, {}}}) {
    SCOPED_TRACE(kind);
    ScanRun run{std::string(kind), false, names};
    run.SkipRoot("one");
    EXPECT_TRUE(run.Cancelled().IsCancelled());
  }
}

// ---- The slot, through the endpoints.

// Three roots a, b, c under photos/ from the start.
class ScanSlotTest : public MaintenanceFixture {
 protected:
  // Writes the root table through a store of its own and closes it before returning, so no second
  // handle on the database is left open.
  void Fill(const std::string& store_path) override {
    auto store = state::Store::Open(store_path);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(
        (*store)->SetRoots({{"a", Dir("a")}, {"b", Dir("b")}, {"c", Dir("c")}}).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // Takes the JSON without its final newline and adds it here. The headers are checked for
  // refusals as well as successes, so this fits JSON answers but not the plain-text 405.
  void ExpectAnswer(const httpx::RecordedResponse& got, int status, const std::string& json) {
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.body, json + "\n");
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  }
};

// Sent with 409, both when the slot is taken and when a scan elsewhere holds the lock or has left
// a fresh status.
constexpr std::string_view kBusy = R"({"error":"scan already running","status":"busy"})";
// Sent with 202. A request that the current run absorbs gets the same answer, so tests compare
// Current() before and after to tell a new run from an absorbed request.
constexpr std::string_view kStarted = R"({"status":"started"})";

// The cases are one sequence on one server, not independent of each other: those that empty the
// root table come near the end because nothing fills it again.
TEST_F(ScanSlotTest, RefusesMethodsBodiesAndEmptyRoots) {
  struct Case {
    std::string name;
    std::string method, target, body;
    int status;
    std::string want;  // whole body, or its start when ending in "…"
  };
  const Case kCases[] = {
      {"GET", "GET", "/v1/scan", "", 405, "方法不允许\n"},
      {"GET cancel", "GET", "/v1/scan-cancel", "", 405, "方法不允许\n"},
      {"not JSON", "POST", "/v1/scan", "{", 400, R"({"error":"invalid JSON: …)"},
      {"path and paths", "POST", "/v1/scan", R"({"path":"/a","paths":["/b"]})", 400,
       R"({"error":"path and paths are mutually exclusive","status":"bad_request"})"
       "\n"},
      {"paths with verify", "POST", "/v1/scan?mode=verify", R"({"paths":["/a"]})", 400,
       R"({"error":"roots/path body only allowed for full scan","status":"bad_request"})"
       "\n"},
      {"roots with faces", "POST", "/v1/scan?mode=faces", R"({"roots":{"a":"/a"}})", 400,
       R"({"error":"roots/path body only allowed for full scan","status":"bad_request"})"
       "\n"},
      {"cancel without a run", "POST", "/v1/scan-cancel", "", 200,
       R"({"status":"idle"})"
       "\n"},
      {"cancel of a path without a run", "POST", "/v1/scan-cancel", R"({"path":"/nowhere"})", 200,
       R"({"status":"idle"})"
       "\n"},
      {"unknown root", "POST", "/v1/scan", R"({"path":"/elsewhere"})", 403,
       R"({"error":"scan roots not in allowlist: …)"},
      {"no roots", "POST", "/v1/scan", "", 400,
       R"({"error":"no scan roots configured; POST /v1/scan with roots/path or run korvalind scan --root first","status":"no_roots"})"
       "\n"},
      {"no roots, verify", "POST", "/v1/scan?mode=verify", "", 400, R"({"error":"no scan roots…)"},
      {"cancel, not JSON", "POST", "/v1/scan-cancel", "nope", 400,
       R"({"error":"invalid JSON","status":"bad_request"})"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table stays empty for the cases that follow.
    if (c.name.starts_with("no roots")) SetRoots({});
    auto got = Send(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status);
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three from the end leaves the plain
      // prefix.
      EXPECT_THAT(got.body, StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(got.body, c.want);
    }
    if (c.status == 405) {
      EXPECT_EQ(got.header.Get("Allow"), "POST");
    }
  }
  // None of the refusals or idle cancels may leave a run in the slot.
  EXPECT_FALSE(server_->ScanActive());
}

// First the refusals, then a permitted run and a cancel within the library. The token may start a
// scan, but a body with `roots` is refused even when it names the library's own folder, as the
// first case shows.
TEST_F(ScanSlotTest, LibraryTokensStartRunsButNeverChangeRootsOrCancelAWholeRun) {
  const std::string trip = Dir("trip");
  // Replaces the fixture's three roots. In name order "b" comes before "trip", so a run reaches
  // the root outside the library first.
  SetRoots({{"trip", trip}, {"b", Dir("b")}});
  const std::string bearer = "Bearer trip-token";
  struct Case {
    std::string name;
    std::string target, body;
    int status;
    std::string want;
  };
  const Case kCases[] = {
      {"roots", "/v1/scan", R"({"roots":{"trip":")" + trip + R"("}})", 403,
       R"({"error":"scan roots not in allowlist","status":"forbidden"})"},
      {"path outside the library", "/v1/scan", R"({"path":")" + photos_ + R"(/b"})", 403,
       R"({"error":"scan roots not in allowlist","status":"forbidden"})"},
      {"cancel without a path", "/v1/scan-cancel", "", 403,
       R"({"error":"scan cancel outside library","status":"forbidden"})"},
      {"cancel outside the library", "/v1/scan-cancel", R"({"path":")" + photos_ + R"(/b"})", 403,
       R"({"error":"scan cancel outside library","status":"forbidden"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(Post(c.target, c.body, bearer), c.status, c.want);
  }
  // Checked before the permitted run starts, so that a run left by a refused request cannot pass
  // for it.
  EXPECT_FALSE(server_->ScanActive());

  // Without roots or paths its run covers the whole table.
  pipeline_.SetPlan("b", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan", "", bearer), 202, std::string(kStarted));
  // Once the pipeline is inside "b", the states are settled: "b" is running and "trip" has not had
  // its turn.
  ASSERT_TRUE(pipeline_.AwaitEntered("b"));
  EXPECT_THAT(RootStates(), ElementsAre("b:running", "trip:pending"));
  ExpectAnswer(Post("/v1/scan-cancel", R"({"path":")" + trip + R"("})", bearer), 200,
               R"({"root":"trip","status":"cancelling_root"})");
  AwaitIdle();
  // The root being scanned is aborted whichever root was named; the named
  // one is skipped when its turn comes.
  EXPECT_THAT(RootStates(), ElementsAre("b:cancelled", "trip:cancelled"));
  // "trip" was marked cancelled without a pipeline run of its own.
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("b"));
}

// Goes through three requests that meet a run of "a" and "b" held at "a": all roots, a root still
// to do, and a root outside the run. The first two are refused, the last takes over the slot.
TEST_F(ScanSlotTest, FullScanWhileAFullScanRuns) {
  pipeline_.SetPlan("a", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan", R"({"paths":[")" + photos_ + "/a\",\"" + photos_ + R"(/b"]})"), 202,
               std::string(kStarted));
  ASSERT_TRUE(pipeline_.AwaitEntered("a"));
  // Shared ownership keeps the first run readable after another has replaced it in the slot.
  std::shared_ptr<ScanRun> first = Current();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->BatchAll());

  // All roots, or a named root the run still has to do: busy.
  ExpectAnswer(Post("/v1/scan"), 409, std::string(kBusy));
  ExpectAnswer(Post("/v1/scan", R"({"path":")" + photos_ + R"(/b"})"), 409, std::string(kBusy));
  // A refused request must not disturb the run it met.
  EXPECT_EQ(Current(), first);

  // A root the run does not cover replaces it.
  ExpectAnswer(Post("/v1/scan", R"({"path":")" + photos_ + R"(/c"})"), 202, std::string(kStarted));
  EXPECT_TRUE(first->Cancelled().IsCancelled());
  // Read without waiting: the 202 is sent after the old run has ended, so two runs never overlap.
  EXPECT_TRUE(first->Done().IsCancelled());
  AwaitIdle();
  // "b" never reached the pipeline. It belonged to the first run, which was replaced while still
  // at "a".
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("a", "c"));
  // The new run writes a status of its own, so the roots of the replaced run are gone from it.
  EXPECT_THAT(RootStates(), ElementsAre("c:done"));
  EXPECT_EQ(Status()->batch, "one");
}

// Roots are scanned in the order a, b, c, so holding "b" guarantees that "a" is done and "c" is
// pending. Asking for "a" then needs no new run.
TEST_F(ScanSlotTest, DoneNamedRootsOfTheRunningFullScanAreAbsorbed) {
  pipeline_.SetPlan("b", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan"), 202, std::string(kStarted));
  ASSERT_TRUE(pipeline_.AwaitEntered("b"));
  std::shared_ptr<ScanRun> run = Current();

  ExpectAnswer(Post("/v1/scan", R"({"path":")" + photos_ + R"(/a"})"), 202, std::string(kStarted));
  // The same pointer shows that the 202 came from absorption, not from a replacement.
  EXPECT_EQ(Current(), run);
  EXPECT_FALSE(run->Cancelled().IsCancelled());

  pipeline_.Release("b");
  AwaitIdle();
  // "a" appears once: the absorbed request did not queue it again.
  EXPECT_THAT(pipeline_.Roots(), ElementsAre("a", "b", "c"));
}

// Walks through what each kind of request does to a face run and then to a full run. The steps
// share one server and one fake face run, so each depends on the state that the step before it
// left.
TEST_F(ScanSlotTest, OtherKindsMeetingARun) {
  face_->hold = true;
  ExpectAnswer(Post("/v1/scan?mode=faces"), 202, std::string(kStarted));
  ASSERT_TRUE(Eventually([&] { return Current() != nullptr; }, "a face run"));
  std::shared_ptr<ScanRun> faces = Current();
  // A face run asked for through the endpoint does not wait for the server to be idle, unlike the
  // one started by maintenance.
  EXPECT_TRUE(faces->BypassIdle());

  // A face run absorbs reconciliation requests.
  ExpectAnswer(Post("/v1/scan?mode=verify"), 202, std::string(kStarted));
  ExpectAnswer(Post("/v1/scan?mode=maintenance"), 202, std::string(kStarted));
  EXPECT_EQ(Current(), faces);

  // One that notices nothing before it ends lets the pre-empting request
  // wait its time and answer busy.
  face_->honour_cancel = false;
  // Short, so that the refusal comes quickly; the run ignores its cancellation for now, and the
  // wait is certain to run out.
  ServerPeer::SetPreemptWait(*server_, 50ms);
  ExpectAnswer(Post("/v1/scan"), 409, std::string(kBusy));
  // The slot is not taken from a run that has not ended, even though it was asked to stop.
  EXPECT_EQ(Current(), faces);
  // The run is still held and the test sends no further cancel; the one left by the refused
  // request now takes effect.
  face_->honour_cancel = true;
  AwaitIdle();

  // One that notices is replaced by the full scan.
  ServerPeer::SetPreemptWait(*server_, std::chrono::seconds(5));
  // The longer wait set above gives this second run time to notice the cancellation.
  ExpectAnswer(Post("/v1/scan?mode=faces"), 202, std::string(kStarted));
  ASSERT_TRUE(Eventually([&] { return Current() != nullptr; }, "a second face run"));
  faces = Current();
  // Planned before the request, or the scan could pass "a" before the hold is in place.
  pipeline_.SetPlan("a", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan"), 202, std::string(kStarted));
  // As with full scans, the answer comes after the replaced run has ended.
  EXPECT_TRUE(faces->Done().IsCancelled());
  ASSERT_TRUE(pipeline_.AwaitEntered("a"));
  EXPECT_EQ(Current()->Kind(), "full");

  // Nothing but another full scan may replace a full scan.
  for (const std::string_view mode : {"faces", "verify", "maintenance"}) {
    SCOPED_TRACE(mode);
    // The bypass of a requested face run concerns waiting for idle and gives it no right over a
    // full scan.
    ExpectAnswer(Post("/v1/scan?mode=" + std::string(mode)), 409, std::string(kBusy));
  }
  pipeline_.Release("a");
  AwaitIdle();
  // The two runs started above and no more: neither the absorbed nor the refused requests left a
  // face run queued for later.
  EXPECT_EQ(FaceRunsSeen().size(), 2u);
}

// Between two face runs the bypass decides. A bypassing one replaces one that waits for idle, and
// in the other direction the request is absorbed.
TEST_F(ScanSlotTest, BypassingFaceRunPreemptsAWaitingOne) {
  face_->hold = true;
  server_->StartMaintenance();
  ASSERT_TRUE(Eventually([&] { return Current() != nullptr; }, "the start-up face run"));
  std::shared_ptr<ScanRun> waiting = Current();
  EXPECT_EQ(waiting->Kind(), "faces");
  // A start-up run is the waiting kind, which makes it replaceable below.
  EXPECT_FALSE(waiting->BypassIdle());

  ExpectAnswer(Post("/v1/scan?mode=faces"), 202, std::string(kStarted));
  EXPECT_TRUE(waiting->Done().IsCancelled());
  // Both conditions are needed: the slot may be empty for a moment, and the old run must not be
  // taken for the new one.
  ASSERT_TRUE(Eventually([&] { return Current() != nullptr && Current() != waiting; },
                         "the bypassing run"));
  std::shared_ptr<ScanRun> bypassing = Current();
  EXPECT_TRUE(bypassing->BypassIdle());
  // A face run without bypass is absorbed by it.
  server_->StartMaintenance();
  EXPECT_EQ(Current(), bypassing);
  // Lets the held run end by itself, without a cancellation.
  face_->released = true;
  AwaitIdle();
}

// The status is written straight to the store while the slot is empty, so the stored state alone
// can cause the 409. The limit is the one SettleScanStatus applies: more than 120 seconds without
// an update frees the way.
TEST_F(ScanSlotTest, StoredStatusOfAnotherScanBlocksUntilItSettles) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    int want;
  };
  const Case kCases[] = {
      {"updated 100 s ago", 100s, 409},
      {"left by a crash 121 s ago", 121s, 202},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state::ScanStatus other;
    other.phase = "walking";
    // Taken from the fixture's clock, not the system's, because the server must see exactly this
    // age.
    other.updated_at = base::UnixSeconds(clock_.Now() - c.age);
    ASSERT_TRUE(Db().SetScanStatus(other).has_value());

    EXPECT_EQ(Post("/v1/scan?mode=verify").status, c.want);
    // The second case starts a real run, which has to end before the test does; after the 409
    // there is nothing to wait for.
    AwaitIdle();
  }
}

TEST_F(ScanSlotTest, ScanLockOfTheDataDirectory) {
  // A scan of the command line holds it: busy, and the slot stays empty.
  {
    // Held to the end of this block. It must be released there, or the full scan below would be
    // refused as well.
    auto held = pipeline::ScanLock::Acquire(dir_ + "/state.db");
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    ExpectAnswer(Post("/v1/scan"), 409, std::string(kBusy));
    EXPECT_FALSE(server_->ScanActive());
  }
  // A full run holds it from its admission, across roots, and hands it to
  // every root's pipeline run.
  pipeline_.SetPlan("b", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan"), 202, std::string(kStarted));
  ASSERT_TRUE(pipeline_.AwaitEntered("b"));
  // The lock also excludes a second holder within the same process, which lets the test probe it
  // from here.
  auto during = pipeline::ScanLock::Acquire(dir_ + "/state.db");
  ASSERT_FALSE(during.has_value());
  // Tells a lock that is held from any other failure to open or lock the file.
  EXPECT_TRUE(base::Is(during.error(), pipeline::ErrScanRunning));
  pipeline_.Release("b");
  AwaitIdle();
  // Checked for all three roots: a pipeline run without the handed-over lock would show another
  // directory here.
  for (const FakePipeline::Call& call : pipeline_.Calls()) {
    EXPECT_EQ(call.lock_dir, dir_);
  }
  // The run gave the lock up when it ended. The temporary result drops it again at once.
  EXPECT_TRUE(pipeline::ScanLock::Acquire(dir_ + "/state.db").has_value());
}

// Uses a verify run that completes and then a full run that is cancelled. Face work stays pending
// in both halves, so the outcome of the run is what makes the difference.
TEST_F(ScanSlotTest, FacesFollowACompletedRunThatLeftThemPending) {
  face_->pending = true;
  ExpectAnswer(Post("/v1/scan?mode=verify"), 202, std::string(kStarted));
  // Awaited before the idle check, because an idle slot alone would not show that a face run had
  // taken place.
  ASSERT_TRUE(AwaitFaceRun("the follow-up face run"));
  AwaitIdle();
  EXPECT_THAT(FaceRunsSeen(), ElementsAre(std::pair<std::string, bool>{"faces", false}));

  // A cancelled run queues none.
  pipeline_.SetPlan("a", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan"), 202, std::string(kStarted));
  ASSERT_TRUE(pipeline_.AwaitEntered("a"));
  // Without a path the whole run is cancelled, and the status word differs from the
  // "cancelling_root" of a cancel that names one.
  ExpectAnswer(Post("/v1/scan-cancel"), 200, R"({"status":"cancelling"})");
  AwaitIdle();
  // Still the single run from the first half.
  EXPECT_EQ(FaceRunsSeen().size(), 1u);
}

// Both halves belong to one run. The face half is seen under the kind "maintenance", which tells
// it from a separate follow-up run of kind "faces".
TEST_F(ScanSlotTest, MaintenanceRunReconcilesThenRunsFaces) {
  // Created before the request so that the reconciliation line, logged on another thread, is not
  // missed.
  fixtures::Logs logs;
  ExpectAnswer(Post("/v1/scan?mode=maintenance"), 202, std::string(kStarted));
  ASSERT_TRUE(AwaitFaceRun("the face half"));
  AwaitIdle();
  EXPECT_EQ(logs.Count("serve: 轻量对账完成 files=0 missing=0 pruned=0"), 1u);
  EXPECT_THAT(FaceRunsSeen(), ElementsAre(std::pair<std::string, bool>{"maintenance", false}));
}

// "b" is never released, so Close can return only if it cancels the run itself.
TEST_F(ScanSlotTest, CloseStopsTheRunAndWaitsForIt) {
  pipeline_.SetPlan("b", {.act = FakePipeline::Act::kHold});
  ExpectAnswer(Post("/v1/scan"), 202, std::string(kStarted));
  ASSERT_TRUE(pipeline_.AwaitEntered("b"));

  ASSERT_TRUE(server_->Close().has_value());

  EXPECT_FALSE(server_->ScanActive());
  // The server has closed its store, so what it saved is read back through a new one.
  auto reopened = state::Store::Open(dir_ + "/state.db");
  ASSERT_TRUE(reopened.has_value());
  auto status = (*reopened)->ScanStatus();
  // Two layers: the read may fail, and a successful read may find no status.
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->error, "cancelled");
  // Stored as done, so the next scan need not wait for the status to grow stale.
  EXPECT_TRUE((*status)->done);
  (void)(*reopened)->Close();
}

class StartMaintenanceTest : public MaintenanceFixture {
 protected:
  bool WithFaceRuns() override { return with_faces_; }
  bool with_faces_ = true;
};

TEST_F(StartMaintenanceTest, AsksForAFaceRunWhenThereIsFaceWork) {
  fixtures::Logs logs;
  server_->StartMaintenance();  // no roots: silent
  EXPECT_FALSE(server_->ScanActive());
  SetRoots({{"a", Dir("a")}});
  server_->StartMaintenance();
  ASSERT_TRUE(AwaitFaceRun("the face run"));
  AwaitIdle();
  // Covers both calls above: having no roots is not worth a log line, and the second call was
  // admitted.
  EXPECT_EQ(logs.Count("serve: 启动维护未排队"), 0u);
}

class NoFaceWorkTest : public MaintenanceFixture {
 protected:
  bool WithFaceRuns() override { return false; }
};

// Roots are configured, so their absence cannot explain why no run starts. An explicit request is
// still admitted with 202, and its run ends without face work.
TEST_F(NoFaceWorkTest, NoFaceRunIsAskedForAndFaceRunsEndAtOnce) {
  SetRoots({{"a", Dir("a")}});
  server_->StartMaintenance();
  EXPECT_FALSE(server_->ScanActive());
  EXPECT_EQ(Post("/v1/scan?mode=faces").status, 202);
  AwaitIdle();
}

}  // namespace
}  // namespace korvalin::serve
