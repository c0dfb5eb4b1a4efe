// The shell's decisions without a window: the polling pace, the texts of the
// sidebar and the service controls, the network card's choice of interface
// and the settings sheet's lines.

#include "KorvalinCompanion/shell/shell_rules.h"

#include <gtest/gtest.h>

namespace korvalin::companion::shell {
namespace {

using namespace std::chrono_literals;

// Two paces are in play, 800 ms while there is work to watch and 4000 ms otherwise. A missing scan
// or storage status counts as no work, and an upload speeds up the pace only when it is both
// enabled and known to be active.
TEST(ShellRefreshPause, BusyOnlyWhileAScanIsUnfinishedOrAnUploadIsReportedActive) {
  const core::ScanStatus running{.processed = 1, .total = 3, .done = false};
  const core::ScanStatus done{.processed = 3, .total = 3, .done = true};
  auto storage = [](bool enabled, std::optional<bool> active) {
    core::StorageStatus s;
    s.upload_enabled = enabled;
    s.upload_active = active;
    return s;
  };
  struct Case {
    const char* name;
    std::optional<core::ScanStatus> scan;
    std::optional<core::StorageStatus> storage;
    std::chrono::milliseconds want;
  } cases[] = {
      {"nothing known", std::nullopt, std::nullopt, 4000ms},
      {"scan unfinished", running, std::nullopt, 800ms},
      {"scan done", done, std::nullopt, 4000ms},
      {"upload active", done, storage(true, true), 800ms},
      {"upload enabled, activity unknown", done, storage(true, std::nullopt), 4000ms},
      {"upload enabled, idle", std::nullopt, storage(true, false), 4000ms},
      {"active flag while uploads are off", std::nullopt, storage(false, true), 4000ms},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, and EXPECT rather than ASSERT lets the remaining rows
    // still run.
    EXPECT_EQ(ShellRefreshPause(c.scan, c.storage), c.want) << c.name;
  }
}

// A missing name and a name of nothing but whitespace are treated alike: both fall back to the
// role. Trimming covers newlines and tabs as well as spaces.
TEST(SignedInBadge, NameIsTrimmedOrTheRole) {
  EXPECT_EQ(BadgeName(std::nullopt), "管理员");
  EXPECT_EQ(BadgeName(std::string(" \n\t")), "管理员");
  EXPECT_EQ(BadgeName(std::string("  ann \n")), "ann");
  EXPECT_EQ(BadgeAccessibleLabel("ann"), "ann，管理员");
}

// A bound phone's name takes precedence over the folder count, which is why the first library has
// both a name and two folders.
TEST(LibraryRow, SubtitleNamesTheBoundPhoneElseTheFolders) {
  core::AdminLibrary bound{.id = "a", .name = "A"};
  // The padding is deliberate: the expected subtitle holds the name without its outer spaces but
  // keeps the one inside it.
  bound.bound_account_name = "  Ann's phone ";
  bound.directories = std::vector<core::AdminLibraryDir>{{.path = "/p/1"}, {.path = "/p/2"}};
  EXPECT_EQ(LibraryRowSubtitle(bound), "已绑定 Ann's phone");

  core::AdminLibrary two{.id = "b", .name = "B"};
  two.directories = std::vector<core::AdminLibraryDir>{{.path = "/p/1"}, {.path = "/p/2"}};
  EXPECT_EQ(LibraryRowSubtitle(two), "2 个目录");

  // The folder list is left unset here and set to an empty list below; both must read as no
  // folders yet.
  core::AdminLibrary absent{.id = "c", .name = "C"};
  EXPECT_EQ(LibraryRowSubtitle(absent), "还没有目录");
  absent.directories = std::vector<core::AdminLibraryDir>{};
  absent.bound_account_id = " ";  // blank: not bound
  EXPECT_EQ(LibraryRowSubtitle(absent), "还没有目录");

  // The flag decides whether the hint offers + straight away or tells the user to start the
  // service first.
  EXPECT_EQ(EmptyLibraryListHint(true), "还没有图库。点右上角 + 新建。");
  EXPECT_EQ(EmptyLibraryListHint(false), "启动服务后，可用 + 新建图库。");
}

// Each row clears the flag that decided the row before and leaves the later ones set, so the table
// pins the precedence: starting, then running, then error, then not started.
TEST(ServiceStatus, FirstRuleThatAppliesWins) {
  struct Case {
    bool starting, running, error;
    ServiceStatus want;
  } cases[] = {
      {true, true, true, {StatusTone::kAccent, "正在启动"}},
      {false, true, true, {StatusTone::kPositive, "运行中"}},
      {false, false, true, {StatusTone::kWarning, "启动失败"}},
      {false, false, false, {StatusTone::kSecondary, "未启动"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FooterStatus(c.starting, c.running, c.error), c.want)
        << c.starting << c.running << c.error;
  }
  // The settings sheet has no failed state.
  EXPECT_EQ(SettingsStatus(false, false), (ServiceStatus{StatusTone::kSecondary, "未启动"}));
  // Both flags are set, so this also checks that starting outranks running here, as it does in the
  // footer.
  EXPECT_EQ(SettingsStatus(true, true), (ServiceStatus{StatusTone::kAccent, "正在启动"}));
  EXPECT_EQ(ToneColor(StatusTone::kPositive).light, 0x6B9872u);
  EXPECT_EQ(ToneColor(StatusTone::kWarning).dark, 0xD08A82u);

  EXPECT_EQ(StartedLine(8765), "本地服务已启动，端口 8765");
  EXPECT_EQ(StartFailedLine("需要先登录"), "启动失败：需要先登录");
}

TEST(NetworkCard, ShownInterfaceFollowsTheChoiceWhileItIsListed) {
  const core::LanInterfaceAddress en0{"en0", "192.0.2.7", true};
  const core::LanInterfaceAddress en1{"en1", "10.1.2.3", true};
  // With no interfaces the result is empty, so callers must handle having nothing to show.
  EXPECT_EQ(ShownInterface({}, std::nullopt), std::nullopt);
  // Without a stored choice the first listed interface is shown, so the order of the list matters.
  EXPECT_EQ(ShownInterface({en0, en1}, std::nullopt), en0);
  // A choice is written as interface name, a bar, then address.
  EXPECT_EQ(ShownInterface({en0, en1}, std::string("en1|10.1.2.3")), en1);
  // A choice whose interface left the list shows the first.
  EXPECT_EQ(ShownInterface({en0}, std::string("en1|10.1.2.3")), en0);
  EXPECT_EQ(AccessAddress(en0, 8765), "192.0.2.7:8765");
  EXPECT_EQ(InterfaceOptionTitle(en1), "en1 · 10.1.2.3");
}

TEST(ServiceCard, Lines) {
  EXPECT_EQ(ScanLine({.processed = 3, .total = 10, .done = false}), "正在整理 3/10");
  // Once done is set, the finished text replaces the counts.
  EXPECT_EQ(ScanLine({.processed = 10, .total = 10, .done = true}), "整理完成");
  EXPECT_EQ(ScanRootTitle({.name = "", .path = "/srv/photos/trip"}), "trip");
  // A trailing slash must not change the title; taking the text after the last slash would leave
  // it blank.
  EXPECT_EQ(ScanRootTitle({.name = "", .path = "/srv/photos/trip/"}), "trip");
  // A name that is not empty wins over the last part of the path.
  EXPECT_EQ(ScanRootTitle({.name = "假期", .path = "/srv/photos/trip"}), "假期");
  EXPECT_EQ(ScanRootCountLine(3), "共 3 个（已入库 ≠ 一定扫完）");

  core::ConfigModel config;
  config.device_id = "mac-config";
  // The configured id stands in until a health answer arrives; after that the daemon's own id is
  // preferred, as the next check shows.
  EXPECT_EQ(DeviceText(std::nullopt, config), "mac-config");
  EXPECT_EQ(DeviceText(core::DaemonHealth{.device_id = "d1", .version = "1.2"}, config), "d1");
  // Neither source has an id here, and StatusValue turns the missing value into a dash.
  EXPECT_EQ(StatusValue(DeviceText(std::nullopt, core::ConfigModel{})), "—");
  EXPECT_EQ(VersionText(std::nullopt), std::nullopt);
  // An empty version string is reported as no version, just like a missing health answer.
  EXPECT_EQ(VersionText(core::DaemonHealth{.device_id = "d", .version = ""}), std::nullopt);
  EXPECT_EQ(VersionText(core::DaemonHealth{.device_id = "d", .version = "1.2"}), "1.2");
}

TEST(EventLogCard, ShowsTheLastFortyNewestFirst) {
  EXPECT_TRUE(ShownLogIndices(0).empty());
  // Indices count down from the newest entry, which is the last in the log: three entries give 2,
  // 1, 0.
  EXPECT_EQ(ShownLogIndices(3), (std::vector<size_t>{2, 1, 0}));
  const std::vector<size_t> shown = ShownLogIndices(41);
  // ASSERT stops the test here on a wrong size, since front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(shown.size(), 40u);
  EXPECT_EQ(shown.front(), 40u);  // the 41st entry
  EXPECT_EQ(shown.back(), 1u);    // the 2nd; the oldest is not shown
}

TEST(PreparedConfig, FilesTheFoldersIntoTheDefaultGroupOnlyWhenThereAreNoGroups) {
  core::ConfigModel bare;
  // One folder is repeated and one is padded. Preparation trims and removes duplicates in
  // first-seen order, so three entries become two.
  bare.authorized_roots = {"/p/a", " /p/b ", "/p/a"};
  const core::ConfigModel prepared = PreparedConfig(bare);
  // This has to be an ASSERT because the next lines index element 0.
  ASSERT_EQ(prepared.directory_groups.size(), 1u);
  EXPECT_EQ(prepared.directory_groups[0].id, "ungrouped");
  EXPECT_EQ(prepared.directory_groups[0].name, "未分组");
  EXPECT_EQ(prepared.authorized_roots, (std::vector<std::string>{"/p/a", "/p/b"}));

  core::ConfigModel grouped;
  // When groups exist the authorised folders are rebuilt from them, so a folder found in no group,
  // such as this one, drops out.
  grouped.authorized_roots = {"/stale"};
  grouped.directory_groups = {{"g", "相册", {"/p/x", "/p/y"}}};
  const core::ConfigModel renormalised = PreparedConfig(grouped);
  EXPECT_EQ(renormalised.directory_groups, grouped.directory_groups);
  EXPECT_EQ(renormalised.authorized_roots, (std::vector<std::string>{"/p/x", "/p/y"}));
}

}  // namespace
}  // namespace korvalin::companion::shell
