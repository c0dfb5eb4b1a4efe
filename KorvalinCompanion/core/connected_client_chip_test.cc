/*
 * These tests pin down the texts and states of the connected-phone chip, and the face status line.
 * They build on each other: first the labels for one phone and for a group, then the state chosen
 * from a phone's age, then the damping that holds back a change to stale. One test chains the last
 * two against a fake clock, the way a repeated refresh would. Time is always passed in, so no
 * result depends on the real clock. Most tests are tables whose row name is added to any failure
 * message.
 */
#include "KorvalinCompanion/core/connected_client_chip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace korvalin::companion::core {

// GoogleTest finds this by argument-dependent lookup in the namespace of the state type, so it
// must stay outside the unnamed namespace below. Without it a failed comparison would not show the
// kind and label in this readable form.
void PrintTo(const ConnectedClientChipState& state, std::ostream* os) {
  switch (state.kind) {
    case ConnectedClientChipState::Case::kActive:
      *os << "active(" << state.label << ")";
      return;
    case ConnectedClientChipState::Case::kStale:
      *os << "stale(" << state.label << ")";
      return;
    case ConnectedClientChipState::Case::kNone:
      *os << "none";
      return;
  }
}

namespace {

using namespace std::chrono_literals;
using State = ConnectedClientChipState;

// Every age and clock reading is an offset from this one fixed second.
constexpr int64_t kNow = 1700000000;

// Takes fractional seconds so that a row can sit just past a limit, such as kNow + 180.5; the cast
// cuts to the system clock's own tick.
std::chrono::system_clock::time_point At(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

// A phone last seen `age` seconds before kNow.
ConnectedClient Phone(std::string name, std::optional<std::string> platform, int64_t age) {
  // The name is used twice and so is copied, while the platform can be moved. An age equal to kNow
  // gives a last_seen_at of 0, which is how the 1970 row is made.
  return {.id = name, .name = name, .platform = std::move(platform), .last_seen_at = kNow - age};
}

TEST(ConnectedClientChipTest, Labels) {
  struct Row {
    std::string name;
    std::optional<std::string> platform;
    std::string want;
  };
  // The platform is matched without regard to case. An unknown or missing one drops the separator
  // too, and a blank name falls back to the generic word but keeps its platform.
  const std::vector<Row> rows = {
      {"Ann", "ios", "Ann · iOS"},
      {"  Ann\n", "IOS", "Ann · iOS"},
      {"Bo", "iOs", "Bo · iOS"},
      {"Bo", "Android", "Bo · Android"},
      {"Bo", "windows", "Bo"},
      {"Bo", std::nullopt, "Bo"},
      {" \t\n", "ios", "手机 · iOS"},
      {"\u3000", std::nullopt, "手机"},  // an ideographic space is blank too
      {"", std::nullopt, "手机"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DisplayLabel(Phone(row.name, row.platform, 0)), row.want);
  }

  struct Group {
    std::string name;
    std::vector<ConnectedClient> clients;
    std::string want;
  };
  // A platform is named only when the known ones agree. A phone with an unknown platform still
  // counts towards the number but does not break the agreement: three iOS phones and a "windows"
  // one give 4 with iOS.
  const std::vector<Group> groups = {
      {"one iOS phone", {Phone("a", "ios", 0)}, "1 台 · iOS"},
      {"three iOS phones and one other",
       {Phone("a", "ios", 0), Phone("b", "IOS", 0), Phone("c", "windows", 0), Phone("d", "ios", 0)},
       "4 台 · iOS"},
      {"iOS and Android", {Phone("a", "ios", 0), Phone("b", "android", 0)}, "2 台"},
      {"no known platform", {Phone("a", std::nullopt, 0), Phone("b", "web", 0)}, "2 台"},
      {"nobody", {}, "0 台"},
  };
  for (const Group& group : groups) {
    SCOPED_TRACE(group.name);
    EXPECT_EQ(GroupChipLabel(group.clients), group.want);
  }
}

TEST(ConnectedClientChipTest, WindowsAndModes) {
  struct Row {
    std::string name;
    std::vector<ConnectedClient> clients;
    double now;  // seconds since 1970
    // Expected when the mode flag is true: even a single phone is shown as a count.
    State aggregate;
    // Expected when the flag is false: a lone phone is shown by its own name.
    State single;
  };
  const ConnectedClient ann = Phone("Ann", "ios", 0);
  // Both limits are inclusive: 180 s is still active and 600 s still stale. The 180.5 s row shows
  // that the age is not cut to whole seconds, since 180 would count as active.
  const std::vector<Row> rows = {
      {"nobody", {}, kNow, State::None(), State::None()},
      {"seen just now", {ann}, kNow, State::Active("1 台 · iOS"), State::Active("Ann · iOS")},
      {"exactly 180 s ago is active",
       {ann},
       kNow + 180,
       State::Active("1 台 · iOS"),
       State::Active("Ann · iOS")},
      {"180.5 s ago is stale",
       {ann},
       kNow + 180.5,
       State::Stale("1 台 · iOS"),
       State::Stale("Ann · iOS")},
      {"exactly 600 s ago is stale",
       {ann},
       kNow + 600,
       State::Stale("1 台 · iOS"),
       State::Stale("Ann · iOS")},
      {"601 s ago is gone", {ann}, kNow + 601, State::None(), State::None()},
      {"seen in the future counts as within",
       {ann},
       kNow - 3600,
       State::Active("1 台 · iOS"),
       State::Active("Ann · iOS")},
      {"iOS and Android both active",
       {Phone("Ann", "ios", 10), Phone("Bo", "android", 20)},
       kNow,
       State::Active("2 台"),
       State::Active("2 台")},
      {"one active and one stale: only the active one counts",
       {Phone("Old", "android", 300), Phone("Ann", "ios", 10)},
       kNow,
       State::Active("1 台 · iOS"),
       State::Active("Ann · iOS")},
      {"two stale: the group in aggregate mode, the newest phone alone otherwise",
       {Phone("Old", "android", 500), Phone("Bo", "android", 300)},
       kNow,
       State::Stale("2 台 · Android"),
       State::Stale("Bo · Android")},
      {"a phone from 1970 is far outside both windows",
       {Phone("Zed", std::nullopt, kNow)},
       kNow,
       State::None(),
       State::None()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs through both modes with the same clients and time, so a difference between the
    // two results comes from the flag alone.
    EXPECT_EQ(ConnectedChipState(row.clients, At(row.now), true, kChipActiveWithinSeconds,
                                 kChipStaleWithinSeconds),
              row.aggregate);
    EXPECT_EQ(ConnectedChipState(row.clients, At(row.now), false, kChipActiveWithinSeconds,
                                 kChipStaleWithinSeconds),
              row.single);
  }
}

TEST(ConnectedClientChipTest, HysteresisSteps) {
  const State active = State::Active("1 台 · iOS");
  const State stale = State::Stale("1 台 · iOS");
  struct Step {
    State reading;
    State shown;
    // The counter expected after the step, which is checked even when the shown state does not
    // change.
    int64_t stale_hits;
  };
  struct Row {
    std::string name;
    ConnectedClientChipHysteresis start;
    std::vector<Step> steps;
  };
  // Only the step from active to stale is damped. With the default of two required hits, active,
  // stale, stale shows active, active, stale. Active and empty readings take effect at once and
  // set the count back to 0, while stale readings keep counting even when stale is already shown.
  const std::vector<Row> rows = {
      {"an active chip turns stale on the second stale reading",
       {},
       {{active, active, 0}, {stale, active, 1}, {stale, stale, 2}, {active, active, 0}}},
      {"one stale reading between active ones never shows",
       {},
       {{active, active, 0}, {stale, active, 1}, {active, active, 0}, {stale, active, 1}}},
      {"an empty reading shows at once and resets the count",
       {},
       {{active, active, 0}, {stale, active, 1}, {State::None(), State::None(), 0}}},
      {"after none a stale reading shows at once", {}, {{stale, stale, 1}, {stale, stale, 2}}},
      {"a new stale label replaces the shown stale one",
       {},
       {{stale, stale, 1}, {State::Stale("2 台"), State::Stale("2 台"), 2}}},
      {"without damping", {.required_stale_hits = 0}, {{active, active, 0}, {stale, stale, 1}}},
      {"three readings needed",
       {.required_stale_hits = 3},
       {{active, active, 0}, {stale, active, 1}, {stale, active, 2}, {stale, stale, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row; within the row it carries its state from step to step.
    ConnectedClientChipHysteresis h = row.start;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      // Adds the step index to the row name, since one row checks several updates.
      SCOPED_TRACE(i);
      EXPECT_EQ(h.Update(row.steps[i].reading), row.steps[i].shown);
      // The returned state and the stored one must agree after every update.
      EXPECT_EQ(h.displayed, row.steps[i].shown);
      EXPECT_EQ(h.stale_hits, row.steps[i].stale_hits);
    }
  }
}

// The toolbar chip as the status refresh drives it: a phone that stops
// talking, read every 4 s against a moving clock.
TEST(ConnectedClientChipTest, ToolbarChipOverTime) {
  base::FakeClock clock(At(kNow));
  const ConnectedClient ann = Phone("Ann", "ios", 0);
  ConnectedClientChipHysteresis hysteresis;
  // Each call feeds one reading into the hysteresis and may raise its count, so an extra call
  // would change the later expectations. The phone's own time stays at kNow; only the clock moves.
  auto refresh = [&] {
    return hysteresis.Update(ConnectedChipState({&ann, 1}, clock.Now(), true,
                                                kChipActiveWithinSeconds, kChipStaleWithinSeconds));
  };
  const State active = State::Active("1 台 · iOS");
  const State stale = State::Stale("1 台 · iOS");

  EXPECT_EQ(refresh(), active);
  // Stands for 44 refreshes of 4 s. They can be skipped because active readings leave the count at
  // 0.
  clock.Advance(176s);
  EXPECT_EQ(refresh(), active);  // 176 s
  clock.Advance(4s);
  EXPECT_EQ(refresh(), active);  // 180 s: still within
  clock.Advance(4s);
  EXPECT_EQ(refresh(), active);  // 184 s: first stale reading, held back
  clock.Advance(4s);
  EXPECT_EQ(refresh(), stale);  // 188 s: second in a row
  // 188 + 412 = 600, the last second that still counts as stale.
  clock.Advance(412s);
  EXPECT_EQ(refresh(), stale);  // 600 s
  clock.Advance(4s);
  EXPECT_EQ(refresh(), State::None());  // 604 s
  // The empty reading has also cleared the count, so a phone that returns starts from a clean
  // state; the 2 is the default number of required hits.
  EXPECT_EQ(hysteresis, (ConnectedClientChipHysteresis{State::None(), 0, 2}));
}

// A record with the field names of the administrator overview's client.
struct OverviewClient {
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> remote_addr;
  // Without a time the phone cannot be placed in either window, so it is left out of the chip.
  std::optional<int64_t> last_seen_at;
  // Without a value the phone is bound to no library and must not appear on any library's chip.
  std::optional<std::string> library_id;
};

TEST(ConnectedClientChipTest, LibraryChipReadsOnlyItsOwnPhones) {
  // Loose and Other are the most recently seen, so a missing library filter would change the L1
  // result. Within L1, Old is 300 s old and already stale.
  const std::vector<OverviewClient> overview = {
      {"Other", "android", "10.0.0.9", kNow, "L2"},
      {"Loose", "android", "10.0.0.8", kNow, std::nullopt},
      {"Old", "ios", std::nullopt, kNow - 300, "L1"},
      {"Ann", "ios", "10.0.0.2", kNow - 10, "L1"},
      {"NoTime", std::nullopt, "10.0.0.3", std::nullopt, "L1"},
  };
  EXPECT_EQ(LibraryChipState(overview, "L1", At(kNow)), State::Active("Ann · iOS"));
  // Ann is now 210 s old and Old 500 s, so both are stale and only the newest is named.
  EXPECT_EQ(LibraryChipState(overview, "L1", At(kNow + 200)), State::Stale("Ann · iOS"));
  EXPECT_EQ(LibraryChipState(overview, "L2", At(kNow)), State::Active("Other · Android"));
  EXPECT_EQ(LibraryChipState(overview, "L3", At(kNow)), State::None());
  // A phone without a time is never within a window.
  EXPECT_EQ(LibraryChipState(std::vector<OverviewClient>{{"NoTime", "ios", {}, {}, "L1"}}, "L1",
                             At(kNow)),
            State::None());
  // Two bound phones active at once: the group label.
  const std::vector<OverviewClient> pair = {{"A", "ios", "1", kNow, "L1"},
                                            {"B", "ios", "2", kNow, "L1"}};
  EXPECT_EQ(LibraryChipState(pair, "L1", At(kNow)), State::Active("2 台 · iOS"));
}

TEST(ConnectedClientChipTest, FaceStatusLines) {
  struct Row {
    std::string name;
    FaceStatus status;
    std::string want;
  };
  // Fixes the progress at 4 of 10, so that these rows differ only in running, pending and phase.
  const auto faces = [](bool running, int64_t pending, std::optional<std::string> phase) {
    return FaceStatus{.available = true,
                      .candidates = 10,
                      .analyzed = 4,
                      .pending = pending,
                      .running = running,
                      .phase = std::move(phase)};
  };
  // The rows show which field wins. A missing engine hides everything else, even with running and
  // pending set. The clustering and waiting phases come before the running flag and the pending
  // count; an idle or missing phase leaves the choice to those two. With neither, no candidates
  // means ready and 10 of 10 means done.
  const std::vector<Row> rows = {
      {"no engine", FaceStatus{.available = false, .pending = 3, .running = true},
       "人脸引擎不可用（未捆绑模型或 ORT）"},
      {"clustering", faces(true, 0, "clustering"), "人脸：分簇中 4/10"},
      {"waiting", faces(false, 6, "waiting"), "人脸：等待空闲 4/10"},
      {"analyzing", faces(true, 6, "analyzing"), "人脸：识别中 4/10"},
      {"pending while idle", faces(false, 3, "idle"), "人脸：待识别 4/10"},
      {"running while idle", faces(true, 0, "idle"), "人脸：识别中 4/10"},
      {"running without a phase", faces(true, 0, std::nullopt), "人脸：识别中 4/10"},
      {"pending without a phase", faces(false, 1, std::nullopt), "人脸：待识别 4/10"},
      {"nothing yet", FaceStatus{.available = true, .phase = "idle"}, "人脸：引擎就绪（尚无候选）"},
      {"all done", FaceStatus{.available = true, .candidates = 10, .analyzed = 10, .phase = "idle"},
       "人脸：已完成 10/10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FaceStatusLine(row.status), row.want);
  }
}

}  // namespace
}  // namespace korvalin::companion::core
