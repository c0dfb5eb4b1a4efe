// The workspace's window-free rules: keys and signatures that decide when
// to fetch or recompute, the texts chosen by state, a folder row's facts,
// the progress of a Photos import and the checks of the backup form.

#include "KorvalinCompanion/workspace/workspace_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace korvalin::companion::workspace {
namespace {

// Builds a library with only an id, a fixed name and an optional account name; the other fields
// keep their defaults, so organize entries must be set by the test that needs them.
core::AdminLibrary Library(const std::string& id, std::optional<std::string> bound = {}) {
  core::AdminLibrary library;
  library.id = id;
  library.name = "图库";
  library.bound_account_name = std::move(bound);
  return library;
}

core::AdminClient Phone(const std::string& name, std::optional<std::string> library,
                        std::optional<std::string> platform = {},
                        std::optional<std::string> addr = {}, std::optional<int64_t> seen = {}) {
  // Aggregate initialisation follows the field order of AdminClient: name, platform, address, last
  // seen, library. The helper takes the library second because nearly every use gives one.
  return {name, std::move(platform), std::move(addr), seen, std::move(library)};
}

// Checks the conversion in both directions for each listed section, then that a different case and
// an empty string are rejected instead of falling back to a section.
TEST(WorkspaceRulesTest, SectionsRoundTripTheirRawValuesOnly) {
  for (LibrarySection section : kAllSections) {
    EXPECT_EQ(SectionFromRawValue(SectionRawValue(section)), section);
  }
  EXPECT_EQ(SectionTitle(LibrarySection::kFolders), "照片目录");
  EXPECT_EQ(SectionFromRawValue("Phone"), std::nullopt);
  EXPECT_EQ(SectionFromRawValue(""), std::nullopt);
}

// Varies service, library and binding to show what moves the key. The account name itself never
// appears in it, only whether there is a label.
TEST(WorkspaceRulesTest, PairCodeKeyFollowsServiceLibraryAndBinding) {
  EXPECT_EQ(PairCodeTaskKey(true, Library("lib1")), "true-lib1-false");
  EXPECT_EQ(PairCodeTaskKey(false, std::nullopt), "false--false");
  EXPECT_EQ(PairCodeTaskKey(true, Library("lib1", "  阿明的手机 ")), "true-lib1-true");
  // A name of blanks falls back to the id; with neither the library is unbound.
  core::AdminLibrary blank = Library("lib2", "  ");
  EXPECT_EQ(PairCodeTaskKey(true, blank), "true-lib2-false");
}

TEST(WorkspaceRulesTest, LibraryPhonesAndChipSignatureSkipOtherLibraries) {
  core::AdminOverview overview;
  // A and D belong to lib1, B has no library and C belongs to another one. D carries no platform,
  // address or time, so it also exercises the empty fallbacks.
  overview.clients = std::vector<core::AdminClient>{
      Phone("A", "lib1", "iOS", "10.0.0.2", 100), Phone("B", std::nullopt, "iOS", "10.0.0.3", 200),
      Phone("C", "lib2", {}, "10.0.0.4", 300), Phone("D", "lib1", {}, {}, {})};
  const std::vector<core::AdminClient> phones = LibraryPhones(overview, "lib1");
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].name, "A");
  EXPECT_EQ(phones[1].name, "D");
  EXPECT_EQ(PhoneDetailLine(phones[0]), "iOS · 10.0.0.2");
  EXPECT_EQ(PhoneDetailLine(phones[1]), "");
  EXPECT_EQ(PhoneDetailLine(Phone("E", "x", {}, "10.0.0.9")), "10.0.0.9");

  // D contributes "|0" after the comma, so a phone without details still changes the signature
  // when it appears or leaves.
  EXPECT_EQ(LibraryChipSignature(Library("lib1"), overview), "lib1#10.0.0.2|100,|0");
  // A selected library without an overview keeps its id and the hash, which sets it apart from
  // "none".
  EXPECT_EQ(LibraryChipSignature(Library("lib1"), std::nullopt), "lib1#");
  EXPECT_EQ(LibraryChipSignature(std::nullopt, overview), "none");
  // A phone without a library id is never a library's phone, even alone.
  core::AdminOverview lone;
  lone.clients = std::vector<core::AdminClient>{Phone("B", std::nullopt)};
  EXPECT_TRUE(LibraryPhones(lone, "").empty());
}

TEST(WorkspaceRulesTest, PairingTexts) {
  EXPECT_EQ(ConnectionAddress("192.168.1.20", 8765), "192.168.1.20:8765");
  EXPECT_EQ(ConnectionAddress(std::nullopt, 8765), "—:8765");
  EXPECT_EQ(BindingStateText(""), "尚未绑定");
  EXPECT_EQ(BindingStateText("阿明"), "已绑定 阿明");
  EXPECT_EQ(QRCaption(false), "扫码绑定 · 点码可刷新 · 约 10 分钟有效");
  EXPECT_EQ(QRCaption(true), "断线后可再扫 · 点码可刷新 · 约 10 分钟有效");
}

TEST(WorkspaceRulesTest, UnbindMessageNamesTheListedLibraryElseTheSelected) {
  const std::vector<core::AdminLibrary> listed = {Library("a", " 阿明 "), Library("b")};
  // The listed library wins over the selected one, and its label comes back without the
  // surrounding blanks.
  EXPECT_EQ(UnbindLabel(listed, "a", Library("b")), "阿明");
  // No listed id equals "gone", so the label comes from the selected library, which need not be in
  // the list.
  EXPECT_EQ(UnbindLabel(listed, "gone", Library("c", "小红")), "小红");
  EXPECT_EQ(UnbindLabel(listed, "gone", std::nullopt), "");
  EXPECT_EQ(UnbindMessage(""),
            "不会删除本机照片。已绑定的手机会立刻失去访问，需要重新扫码才能再接入。");
  // The message inserts the label exactly as given, blanks included. Trimming happens earlier,
  // where the label is formed.
  EXPECT_EQ(UnbindMessage(" 阿明 "),
            "不会删除本机照片。将解除与「 阿明 」的绑定，已连接的手机会立刻失去访问，"
            "需要重新扫码才能再接入。");
}

// Without a library all six steps stay but lose their buttons; with one, steps 2 to 6 each open a
// section.
TEST(WorkspaceRulesTest, WelcomeStepsOfferButtonsOnlyWithALibrary) {
  const std::vector<WelcomeStep> none = WelcomeSteps(false, false);
  ASSERT_EQ(none.size(), 6u);
  EXPECT_EQ(none[0].title, "先启动左侧服务");
  for (const WelcomeStep& step : none) EXPECT_FALSE(step.action_title.has_value()) << step.number;

  const std::vector<WelcomeStep> with = WelcomeSteps(true, true);
  EXPECT_EQ(with[0].title, "服务已在运行");
  // The first step is about the service, so it has no button even when a library exists.
  EXPECT_FALSE(with[0].action.has_value());
  const std::vector<std::pair<std::string, LibrarySection>> expected = {
      {"打开当前图库", LibrarySection::kPhone},
      {"去照片目录", LibrarySection::kFolders},
      {"去整理", LibrarySection::kFolders},
      {"去接入手机", LibrarySection::kPhone},
      {"去备份设置", LibrarySection::kBackup}};
  for (size_t i = 0; i < expected.size(); ++i) {
    // The expected list starts at the second step, hence the offset of one.
    EXPECT_EQ(with[i + 1].action_title, expected[i].first);
    EXPECT_EQ(with[i + 1].action, expected[i].second);
  }
}

// Feeds FolderRowFacts into RowState and RowBadgeText, so the rows check the facts through the
// state and text they lead to, not just field by field.
TEST(WorkspaceRulesTest, FolderFactsPreferLiveProgressAndMatchEntriesInStandardForm) {
  core::AdminLibrary library = Library("l");
  core::AdminDirOrganize entry;
  // The trailing "/./" differs from the path asked for below, so the entry is found only if both
  // are standardized.
  entry.path = "/p/trip/./";
  entry.state = "done";
  entry.finished_at = 1700000000;
  entry.processed = 7;
  entry.total = 9;
  library.organize = std::vector<core::AdminDirOrganize>{entry};

  core::DirectoryRowFacts stored = FolderRowFacts("/p/trip", library, std::nullopt, true);
  EXPECT_EQ(stored.server_state, "done");
  EXPECT_EQ(stored.finished_at, 1700000000);
  EXPECT_TRUE(std::holds_alternative<core::row::Organized>(core::RowState(stored)));

  // Live pending beats stored done; missing live counts fall back to the entry.
  core::ScanRootProgress live;
  live.path = "/p/trip";
  live.state = "pending";
  live.processed = 3;
  core::DirectoryRowFacts running = FolderRowFacts("/p/trip", library, live, true);
  // The 3 comes from the live record and the 9 from the stored entry, because the live record has
  // no total.
  EXPECT_EQ(core::RowState(running), core::DirectoryRowState(core::row::Running{3, 9}));
  EXPECT_EQ(RowBadgeText(core::RowState(running)), "整理中 3/9");

  // No entry matches this path and nothing is live, so the facts keep their defaults and the row
  // reads as pending.
  EXPECT_EQ(RowBadgeText(core::RowState(FolderRowFacts("/p/other", library, std::nullopt, true))),
            "待整理");
  // The stored state is still "done", but a missing directory outranks it.
  EXPECT_EQ(RowBadgeText(core::RowState(FolderRowFacts("/p/trip", library, std::nullopt, false))),
            std::string(core::kFolderMovedText));
  entry.time_unknown = true;
  // The library holds a copy of the entry, so the changed flag has to be stored again. The finish
  // time is still set, yet the badge now shows no time, which also keeps the expected text
  // independent of the time zone.
  library.organize = std::vector<core::AdminDirOrganize>{entry};
  EXPECT_EQ(RowBadgeText(core::RowState(FolderRowFacts("/p/trip", library, std::nullopt, true))),
            "已整理");
}

TEST(WorkspaceRulesTest, OrganizedTimeIsMonthDayAndTwoDigitTimeInLocalTime) {
  // TZ belongs to the whole process. The variable is not restored, so later code in this process
  // sees the UTC set further down.
  ASSERT_EQ(::setenv("TZ", "Asia/Shanghai", 1), 0);
  // 2024-03-07 01:05 UTC is 09:05 in Shanghai.
  const auto at = std::chrono::system_clock::from_time_t(1709773500);
  EXPECT_EQ(OrganizedTimeText(at), "3-7 09:05");
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  // The same instant is formatted again after the zone changed, so this passes only if the zone is
  // read afresh on each call.
  EXPECT_EQ(OrganizedTimeText(at), "3-7 01:05");
}

TEST(WorkspaceRulesTest, FolderTitleIsTheLastComponent) {
  EXPECT_EQ(FolderTitle("/home/a/Pictures/trip", "~/Pictures/trip"), "trip");
  EXPECT_EQ(FolderTitle("/home/a/trip/", "~/trip/"), "trip");
  // The root has no last component, so the second argument is returned.
  EXPECT_EQ(FolderTitle("/", "/"), "/");
}

// The table adds 5 and -1, one above and one below the known range, and both must read as denied.
TEST(WorkspaceRulesTest, PhotosAccessMapsRawValuesAndDescribesTheSource) {
  const std::vector<std::pair<int64_t, PhotosAccess>> table = {
      {0, PhotosAccess::kNotDetermined}, {1, PhotosAccess::kRestricted}, {2, PhotosAccess::kDenied},
      {3, PhotosAccess::kAuthorized},    {4, PhotosAccess::kLimited},    {5, PhotosAccess::kDenied},
      {-1, PhotosAccess::kDenied}};
  for (const auto& [raw, access] : table) EXPECT_EQ(PhotosAccessFromRaw(raw), access) << raw;
  // The round trip covers 0 to 4 only; a raw value outside that range comes back as 2.
  for (int raw = 0; raw <= 4; ++raw) EXPECT_EQ(PhotosAccessRaw(PhotosAccessFromRaw(raw)), raw);
  EXPECT_TRUE(AllowsOrganizing(PhotosAccess::kLimited));
  EXPECT_FALSE(AllowsOrganizing(PhotosAccess::kNotDetermined));

  // Denied access gives no warning while the source is not attached. The next line shows the
  // warning once it is.
  EXPECT_FALSE(DescribePhotosSource(false, PhotosAccess::kDenied).warning);
  EXPECT_TRUE(DescribePhotosSource(true, PhotosAccess::kRestricted).warning);
  EXPECT_EQ(DescribePhotosSource(true, PhotosAccess::kNotDetermined).text,
            "已登记接入，尚未完成授权。");
}

TEST(WorkspaceRulesTest, PhotosStatusDrivesTheProgressAndResultLines) {
  struct Case {
    std::string name;
    core::SystemPhotosStatus status;
    bool stop_requested;
    // The expected return value. It doubles as the expected syncing flag, since syncing must stay
    // set exactly as long as polling goes on.
    bool more;
    std::optional<std::string> line;
    std::optional<std::string> error;
  };
  // Builds a status in which an empty phase or error text is left absent, so the rows also cover
  // fields the server did not send.
  auto S = [](std::optional<bool> running, std::string phase, std::optional<int64_t> processed,
              std::optional<int64_t> total, std::optional<int64_t> upserted,
              std::optional<int64_t> thumb_ok, std::string error = {}) {
    core::SystemPhotosStatus s;
    s.running = running;
    if (!phase.empty()) s.phase = phase;
    s.processed = processed;
    s.total = total;
    s.upserted = upserted;
    s.thumb_ok = thumb_ok;
    if (!error.empty()) s.error = error;
    return s;
  };
  const std::string start(kPhotosSyncingText);
  // The first four rows keep polling and the rest end the run. The stop row carries the same 12 of
  // 340 as the counts row, which shows that a stop request hides the progress. The thumbs row has
  // no upserted count, so the 7 is taken instead.
  const std::vector<Case> cases = {
      {"no counts, running absent", S({}, "", {}, {}, {}, {}), false, true, start, {}},
      {"counts", S(true, "", 12, 340, {}, {}), false, true, start + " 12/340", {}},
      {"cancelling", S(true, "cancelling", 12, 340, {}, {}), false, true, "正在停止…", {}},
      {"stop requested", S(true, "", 12, 340, {}, {}), true, true, "正在停止…", {}},
      {"cancelled none",
       S(false, "cancelled", {}, {}, 0, {}),
       false,
       false,
       "已停止整理（已入库内容保留）",
       {}},
      {"cancelled five",
       S(false, "cancelled", {}, {}, 5, {}),
       false,
       false,
       "已停止，已整理 5 张（已入库内容保留）",
       {}},
      {"error", S(false, "", {}, {}, {}, {}, "照片库打不开"), false, false, std::nullopt,
       "照片库打不开"},
      {"thumbs counted",
       S(false, "", {}, {}, {}, 7),
       false,
       false,
       "已整理 7 张（可在手机设备图库查看）",
       {}},
      {"nothing reported",
       S(false, "", 0, 0, {}, {}),
       false,
       false,
       "已整理 0 张（可在手机设备图库查看）",
       {}},
  };
  for (const Case& c : cases) {
    PhotosSyncState state;
    // The run starts with the progress text already shown. The first row expects this very text,
    // because a status without counts or running flag leaves the line alone.
    state.sync_line = start;
    state.syncing = true;
    state.stop_requested = c.stop_requested;
    EXPECT_EQ(ApplySystemPhotosStatus(c.status, state), c.more) << c.name;
    EXPECT_EQ(state.sync_line, c.line) << c.name;
    EXPECT_EQ(state.row_error, c.error) << c.name;
    EXPECT_EQ(state.syncing, c.more) << c.name;
    if (!c.more) {
      EXPECT_FALSE(state.stop_requested) << c.name;
    }
  }
}

// Tests the length limit and character set of the user segment first, then the order of the
// refusals.
TEST(WorkspaceRulesTest, BackupChecksInOrder) {
  EXPECT_TRUE(IsValidBackupUser(std::string(64, 'a')));
  EXPECT_FALSE(IsValidBackupUser(std::string(65, 'a')));
  // Each of these characters takes several bytes in UTF-8, none of them an allowed ASCII
  // character.
  EXPECT_FALSE(IsValidBackupUser("备份"));
  EXPECT_FALSE(IsValidBackupUser("a b"));
  EXPECT_TRUE(IsValidBackupUser("a.b_c-9"));

  const std::string bad_user = "用户段格式不对：只能用字母、数字和 . _ -，不能用中文";
  struct Case {
    std::string segment, target;
    bool is_dir, running;
    std::optional<std::string> refusal;
  };
  // After the first row, each row passes the checks before the one it targets, so the message
  // shows which check refused. The last row passes them all.
  const std::vector<Case> cases = {
      {"中文", "", false, false, bad_user},  // the segment is tested first
      {"ok", "", false, true, "请先选择备份目标目录"},
      {"ok", "rel/dir", true, true, "备份目标须是绝对路径，请点「选择…」挑一个目录"},
      {"ok", "/missing", false, true, "备份目标目录不存在，请重新选择"},
      {"ok", "/tmp", true, false, "请先点左下角「启动服务」，再保存备份设置"},
      {"ok", "/tmp", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupSaveRefusal(c.segment, c.target, c.is_dir, c.running), c.refusal)
        << c.segment << " " << c.target;
  }
}

TEST(WorkspaceRulesTest, BackupTargetExpansionAndInsideTest) {
  EXPECT_EQ(ExpandedBackupTarget("  ~/Pictures/B \n", "/home/a"), "/home/a/Pictures/B");
  EXPECT_EQ(ExpandedBackupTarget("~", "/home/a"), "/home/a");
  // Only a bare tilde or one followed by a slash stands for home, so another user's shorthand
  // stays as typed.
  EXPECT_EQ(ExpandedBackupTarget("~other/x", "/home/a"), "~other/x");
  // The empty entry must be skipped: if it counted as a folder, the negative checks below could
  // fail. The trailing slash on the second entry must not matter either.
  const std::vector<std::string> folders = {"", "/p/photos/", "/q"};
  EXPECT_TRUE(IsInsideLibraryDirectories("/p/photos", folders));
  EXPECT_TRUE(IsInsideLibraryDirectories("/p/photos/inbox/../inbox", folders));
  // Shares the characters of "/p/photos" but is a sibling directory, so a plain prefix test would
  // wrongly accept it.
  EXPECT_FALSE(IsInsideLibraryDirectories("/p/photos2", folders));
  // The parent of a library folder is not inside it; containment runs one way.
  EXPECT_FALSE(IsInsideLibraryDirectories("/p", folders));
  EXPECT_EQ(BackupSuccessText(true, "~/B", false), "已保存并启用手机备份 → ~/B");
  EXPECT_EQ(BackupSuccessText(false, "~/B", true),
            "已保存备份目标 → ~/B（手机备份仍关闭）；已加入「照片目录」，可切换到该页查看");
}

}  // namespace
}  // namespace korvalin::companion::workspace
