// The shell's views off screen, driven as the owner drives them: the split
// view's first state, toolbar and session lifetime; the sidebar's rows,
// selection and service footer; the new-library form against the built
// daemon; the service settings sheet with its cards.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include "KorvalinCompanion/model/admin_test_daemon.h"
#include "KorvalinCompanion/shell/app_shell_view.h"
#include "KorvalinCompanion/shell/companion_sidebar.h"
#include "KorvalinCompanion/shell/new_library_sheet.h"
#include "KorvalinCompanion/shell/service_settings_view.h"
#include "KorvalinCompanion/shell/shell_rules.h"
#include "KorvalinCompanion/shell/shell_test_support.h"
#include "KorvalinCompanion/widgets/connected_client_chip_view.h"

namespace korvalin::companion::shell {
namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test. The
// registration runs during static initialization, so it needs no main of its own; the pointer is
// only there to give the call a place at namespace scope.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::WidgetEnvironment);

using namespace std::chrono_literals;
using testing::ShellWorld;
using workspace::LibrarySection;

// One library per kind of row: "a" is bound to an account, "b" has two directories and no account,
// and "c" has no "directories" key at all. The row texts, the bound mark and the ids "b" and "c"
// in the tests below depend on this order and content.
constexpr char kThreeLibraries[] = R"({"users":[
  {"id":"a","name":"旅行","directories":[{"path":"/p/1"}],"boundAccountName":"Ann"},
  {"id":"b","name":"家庭","directories":[{"path":"/p/2"},{"path":"/p/3"}]},
  {"id":"c","name":"空的"}]})";

// The labels under `widget` that are shown, in layout order.
QStringList ShownTexts(const QWidget* widget) {
  // findChildren descends through every level and follows the order of the child lists, which the
  // tests that index into the result rely on.
  QStringList texts;
  for (const QLabel* label : widget->findChildren<QLabel*>()) {
    // isVisibleTo ignores whether the window itself is on screen and looks only for something
    // hidden between the label and the window, so a label on a hidden card is left out. Empty
    // labels are dropped so that exact list comparisons hold.
    if (label->isVisibleTo(widget->window()) && !label->text().isEmpty()) {
      texts << label->text();
    }
  }
  return texts;
}

// Matches the visible text or the accessible name, so a button with a short caption can still be
// told from others like it. The first match in child order wins; without one the result is null,
// which Click turns into a test failure.
QPushButton* ButtonNamed(const QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->text() == text || b->accessibleName() == text) return b;
  }
  return nullptr;
}

// Base of all fixtures here. Each test gets its own ShellWorld, unlocked before anything is shown,
// and builds the shell inside the test body, so the shell is gone before the world it was built
// from.
class ShellViewTest : public ::testing::Test {
 protected:
  ShellViewTest() { world_.Unlock(); }

  // The shell as the root view shows it after a login.
  std::unique_ptr<AppShellView> Show() {
    auto shell = std::make_unique<AppShellView>(world_.Model(), world_.Environment());
    // Above the 960 by 600 floor that the first test checks for the minimum size.
    shell->resize(1100, 700);
    shell->show();
    return shell;
  }

  // Qt drops mouse events for a disabled button without a word, so that case is made a failure
  // here. The ASSERTs leave only this helper: after a failed click the calling test runs on,
  // already marked as failed.
  void Click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Declared in the base class, so the members of derived fixtures, among them a shell, are
  // destroyed before it.
  ShellWorld world_;
};

// Covers everything the shell shows before the service was ever started: the migrated
// configuration, the sidebar, the toolbar and the absence of polling.
TEST_F(ShellViewTest, FirstStateStoppedWithoutLibraries) {
  auto shell = Show();
  ASSERT_TRUE(shell->hasSession());
  EXPECT_GE(shell->minimumWidth(), 960);
  EXPECT_GE(shell->minimumHeight(), 600);

  // The configuration's folders are filed into the default group, and saved.
  const std::optional<core::ConfigModel> saved = world_.Store().Load();
  // Read back through the store and not from the model, which proves that the grouping reached the
  // saved configuration. The ASSERT guards the dereferences that follow.
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->directory_groups.size(), 1u);
  EXPECT_EQ(saved->directory_groups[0].id, "ungrouped");
  EXPECT_EQ(saved->directory_groups[0].name, "未分组");
  EXPECT_EQ(saved->directory_groups[0].root_paths, std::vector<std::string>{"/photos/a"});

  CompanionSidebar* sidebar = shell->sidebar();
  EXPECT_TRUE(shell->bindings()->showsGettingStarted());
  EXPECT_TRUE(sidebar->gettingStartedChip()->isChecked());
  EXPECT_EQ(sidebar->gettingStartedChip()->accessibleName(), "开始，上手步骤");
  EXPECT_TRUE(sidebar->libraryRows().isEmpty());
  EXPECT_TRUE(sidebar->emptyHint()->isVisible());
  EXPECT_EQ(sidebar->emptyHint()->text(), "启动服务后，可用 + 新建图库。");
  EXPECT_FALSE(sidebar->newLibraryButton()->isEnabled());
  EXPECT_EQ(sidebar->newLibraryButton()->accessibleName(), "新建照片库");
  EXPECT_EQ(sidebar->statusLabel()->text(), "未启动");
  // Colours are compared by role through the sidebar's own palette, so the check holds in the
  // light and the dark scheme alike.
  EXPECT_EQ(sidebar->statusDot()->color(),
            RoleColor(widgets::PaletteOf(*sidebar), core::kTextSecondary));
  EXPECT_EQ(sidebar->serviceButton()->text(), "启动服务");
  EXPECT_FALSE(sidebar->startErrorLabel()->isVisible());
  EXPECT_EQ(sidebar->gearButton()->accessibleName(), "服务配置");
  EXPECT_EQ(shell->bindings()->section(), LibrarySection::kPhone);

  // Toolbar: no phone yet, the lock, the badge.
  EXPECT_FALSE(shell->phoneChipButton()->isVisible());
  EXPECT_EQ(shell->lockButton()->text(), "锁定");
  EXPECT_EQ(shell->lockButton()->toolTip(), "锁定后需要重新登录。服务继续运行。");
  EXPECT_EQ(shell->badge()->accessibleName(), "ann，管理员");
  EXPECT_EQ(shell->badge()->initial(), "A");

  // Nothing polls while the service is stopped.
  world_.Clock().Advance(30s);
  EXPECT_TRUE(world_.Daemon().status_requests.empty());
}

TEST_F(ShellViewTest, BadgeNamesTheOwnerOrTheRole) {
  auto shell = Show();
  // `name` goes into the session; `shown` and `initial` are what the badge makes of it. No name
  // and a blank one both fall back to the role. "  émile " is trimmed to "émile", and its initial
  // is upper-cased to "É", so upper-casing must work beyond ASCII.
  struct Case {
    std::optional<std::string> name;
    QString shown, initial;
  } cases[] = {
      {std::nullopt, "管理员", "管"},
      {std::string(" \n"), "管理员", "管"},
      {std::string("  émile "), "émile", "É"},
  };
  for (const Case& c : cases) {
    // The session is ended and begun again under the same visible shell, and the badge is fetched
    // anew for each check, so no pointer is held across the lock.
    world_.Model().lockAdminSession();
    world_.Model().beginAdminSession(3600, c.name);
    EXPECT_EQ(shell->badge()->name(), c.shown);
    EXPECT_EQ(shell->badge()->initial(), c.initial);
    EXPECT_EQ(shell->badge()->accessibleName(), c.shown + "，管理员");
  }
}

TEST_F(ShellViewTest, PhoneChipShowsWhileAPhoneIsSeenAndOpensThePhoneSection) {
  // The phone's last-seen time, in seconds, is taken from the test daemon's own clock, so the
  // phone counts as just seen whatever the machine's time is.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(world_.Daemon().now.time_since_epoch())
          .count();
  world_.Daemon().bodies["/v1/clients"] =
      R"({"clients":[{"id":"p1","name":"Ann","platform":"ios","remoteAddr":"192.0.2.9","lastSeenAt":)" +
      std::to_string(now) + "}]}";
  auto shell = Show();
  // Moved away from kPhone, the section a new shell starts on; otherwise the last check would pass
  // even if the click did nothing.
  shell->bindings()->setSection(LibrarySection::kBackup);
  ASSERT_TRUE(world_.Start());
  // The chip appears only after a polling pass has brought the client list, which needs the event
  // loop to run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->phoneChipButton()->isVisible(); }, 5000));
  EXPECT_EQ(shell->phoneChipButton()->accessibleName(), "手机正在访问：1 台 · iOS");
  EXPECT_EQ(shell->phoneChipButton()->toolTip(), "查看手机连接");
  Click(shell->phoneChipButton());
  EXPECT_EQ(shell->bindings()->section(), LibrarySection::kPhone);
}

TEST_F(ShellViewTest, LockEndsTheSessionAndTheNextLoginStartsFresh) {
  auto shell = Show();
  // The log entry and the changed section make the old period recognisable, so that the checks
  // after the second login can tell a fresh session from a kept one.
  shell->eventLog()->append(model::AppEventLevel::kInfo, "服务", "x");
  shell->bindings()->setSection(LibrarySection::kFolders);
  // A QPointer turns null when its object is destroyed, which a plain pointer could not show.
  QPointer<model::AppEventLog> old_log = shell->eventLog();
  Click(shell->lockButton());
  EXPECT_FALSE(world_.Model().isUnlocked());
  EXPECT_FALSE(shell->hasSession());
  // Objects released with deleteLater stay alive until their deferred-delete events are handled.
  // Delivering those here makes the following check definite and not dependent on a later turn of
  // the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_log.isNull()) << "the old period's event log was kept";

  // The root view shows a shell again after the next login.
  world_.Unlock();
  // show() on a window that is already visible brings no show event. Hiding it first makes the
  // next show() count, and that is where the new session is expected to begin.
  shell->hide();
  shell->show();
  ASSERT_TRUE(shell->hasSession());
  EXPECT_TRUE(shell->eventLog()->entries().empty());
  EXPECT_EQ(shell->bindings()->section(), LibrarySection::kPhone);
  EXPECT_TRUE(shell->bindings()->showsGettingStarted());
}

TEST_F(ShellViewTest, ClosingTheWindowEndsTheSessionAndItsPolling) {
  ASSERT_TRUE(world_.Start());
  auto shell = Show();
  // Only the first pass can happen here, because the test clock stands still and the delay before
  // the next one never runs out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return world_.Daemon().StatusPasses() == 1; }, 5000));
  shell->close();
  EXPECT_FALSE(shell->hasSession());
  // Long enough for fifteen rounds of the 4-second loop; the count must still be 1.
  world_.Clock().Advance(60s);
  EXPECT_EQ(world_.Daemon().StatusPasses(), 1u);
  // An expiry does the same as a lock.
  shell->show();
  ASSERT_TRUE(shell->hasSession());
  // Two clocks are in play: session expiry follows the daemon's `now`, while timers follow
  // Clock(). Moving only the first ends the session without making any timer due.
  world_.Daemon().now += 2h;
  world_.Model().expireSessionIfNeeded();
  EXPECT_FALSE(shell->hasSession());
}

TEST_F(ShellViewTest, RowsShowTheLibrariesAndFollowTheSelection) {
  // Written before the shell is shown, and the service is never started here, so the rows come
  // from the file alone.
  world_.WriteLibrariesFile(kThreeLibraries);
  auto shell = Show();
  CompanionSidebar* sidebar = shell->sidebar();
  // These pointers are used until the end of the test, so it relies on the sidebar updating its
  // rows in place when the selection changes, not rebuilding them.
  const QList<ChipButton*> rows = sidebar->libraryRows();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0]->accessibleName(), "旅行，已绑定 Ann");
  EXPECT_TRUE(rows[0]->hasBoundMark());
  // Library "b" lists /p/2 and /p/3, hence a count of 2; "c" has none and gets the sentence for an
  // empty library.
  EXPECT_EQ(rows[1]->subtitle(), "2 个目录");
  EXPECT_FALSE(rows[1]->hasBoundMark());
  EXPECT_EQ(rows[2]->subtitle(), "还没有目录");
  EXPECT_FALSE(sidebar->emptyHint()->isVisible());

  // Stopped with libraries on disk: the first row is highlighted at once.
  EXPECT_FALSE(shell->bindings()->showsGettingStarted());
  EXPECT_FALSE(sidebar->gettingStartedChip()->isChecked());
  EXPECT_TRUE(rows[0]->isChecked());

  Click(rows[1]);
  EXPECT_EQ(shell->libraries()->selectedID(), "b");
  EXPECT_TRUE(rows[1]->isChecked());
  EXPECT_FALSE(rows[0]->isChecked());

  // The page and the row highlight exclude each other, but the selected id is separate state: it
  // survives the visit to the page.
  Click(sidebar->gettingStartedChip());
  EXPECT_TRUE(shell->bindings()->showsGettingStarted());
  EXPECT_TRUE(sidebar->gettingStartedChip()->isChecked());
  for (ChipButton* row : rows) EXPECT_FALSE(row->isChecked());
  EXPECT_EQ(shell->libraries()->selectedID(), "b") << "the selection stays";
  Click(rows[1]);
  EXPECT_FALSE(shell->bindings()->showsGettingStarted());

  // A selection that is no longer listed highlights the first row.
  shell->libraries()->setSelectedID(std::string("gone"));
  EXPECT_TRUE(rows[0]->isChecked());
  EXPECT_FALSE(rows[1]->isChecked());
}

TEST_F(ShellViewTest, ShellShownWhileRunningStaysOnGettingStartedUntilARowIsClicked) {
  world_.WriteShellToken();
  // The service runs in this test, so the rows come from the daemon's answer and appear some time
  // after the shell does, unlike the rows read from disk while stopped.
  world_.Daemon().libraries_json = kThreeLibraries;
  ASSERT_TRUE(world_.Start());
  auto shell = Show();
  EXPECT_TRUE(shell->bindings()->showsGettingStarted());
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->sidebar()->libraryRows().size() == 3; }, 5000));
  // Asked a second time because the arrival of the rows is the moment at which the shell could
  // wrongly jump to the first library.
  EXPECT_TRUE(shell->bindings()->showsGettingStarted());
  for (ChipButton* row : shell->sidebar()->libraryRows()) EXPECT_FALSE(row->isChecked());
  EXPECT_TRUE(shell->sidebar()->newLibraryButton()->isEnabled());
  Click(shell->sidebar()->libraryRows()[2]);
  EXPECT_EQ(shell->libraries()->selectedID(), "c");
  EXPECT_TRUE(shell->sidebar()->libraryRows()[2]->isChecked());
}

// One shell goes through a good start, a stop and a failed start in turn, so each phase also
// checks that the previous one left nothing behind in the footer.
TEST_F(ShellViewTest, FooterStartsAndStopsTheService) {
  auto shell = Show();
  CompanionSidebar* sidebar = shell->sidebar();
  const core::CompanionPalette palette = widgets::PaletteOf(*sidebar);
  Click(sidebar->serviceButton());
  // Starting is asynchronous and has to be waited for. Stopping is not: after the second click the
  // labels are checked at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sidebar->serviceControls().isStarting(); }, 5000));
  EXPECT_EQ(sidebar->statusLabel()->text(), "运行中");
  EXPECT_EQ(sidebar->statusDot()->color(), RoleColor(palette, core::kPositive));
  EXPECT_EQ(sidebar->serviceButton()->text(), "停止服务");
  EXPECT_EQ(sidebar->emptyHint()->text(), "还没有图库。点右上角 + 新建。");
  ASSERT_EQ(shell->eventLog()->entries().size(), 1u);
  EXPECT_EQ(shell->eventLog()->entries()[0].message, StartedLine(world_.port));
  // The shell's loop began polling at once.
  EXPECT_GE(world_.Daemon().StatusPasses(), 2u);

  Click(sidebar->serviceButton());
  EXPECT_EQ(sidebar->statusLabel()->text(), "未启动");
  EXPECT_EQ(sidebar->serviceButton()->text(), "启动服务");
  EXPECT_EQ(sidebar->emptyHint()->text(), "启动服务后，可用 + 新建图库。");
  EXPECT_EQ(shell->eventLog()->entries().back().message, "已停止本地服务");
  EXPECT_EQ(shell->eventLog()->entries().back().source, "服务");

  // A failed start: the text above the status line, the warning dot, the
  // start button enabled again.
  world_.Daemon().start_answers = false;
  Click(sidebar->serviceButton());
  // These checks run before the event loop gets another turn and so see the state between the
  // click and its outcome. A wait placed before them would miss it.
  EXPECT_FALSE(sidebar->serviceButton()->isEnabled());
  EXPECT_TRUE(sidebar->startProgress()->isVisible());
  EXPECT_EQ(sidebar->statusLabel()->text(), "正在启动");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sidebar->serviceControls().isStarting(); }, 5000));
  EXPECT_EQ(sidebar->statusLabel()->text(), "启动失败");
  EXPECT_EQ(sidebar->statusDot()->color(), RoleColor(palette, core::kWarning));
  EXPECT_TRUE(sidebar->startErrorLabel()->isVisible());
  // Compared with the model's own message, so the wording is kept in one place.
  EXPECT_EQ(sidebar->startErrorLabel()->text().toStdString(), model::ErrStartNotReady.Message());
  EXPECT_TRUE(sidebar->serviceButton()->isEnabled());
  EXPECT_FALSE(sidebar->startProgress()->isVisible());
}

// The new-library form against the built daemon.
class NewLibraryFormTest : public ShellViewTest {
 protected:
  // The order matters. The built daemon must be ready before its port and data directory go into
  // the configuration, and the configuration must be set before Start so that this daemon is the
  // one adopted. Only then is the shell shown.
  void SetUp() override {
    ASSERT_TRUE(daemon_.WaitReady());
    core::ConfigModel config = world_.Model().config();
    config.port = daemon_.Port();
    config.data_dir = daemon_.DataDir();
    world_.Model().setConfig(config);
    world_.Daemon().answering = true;  // adopted: the built daemon answers
    ASSERT_TRUE(world_.Start());
    shell_ = Show();
    // A default client, without a `fetch` of the test's own, sends the library requests to the
    // built daemon.
    shell_->libraries()->setClient(model::LibraryAdminClient{});
    sidebar_ = shell_->sidebar();
  }

  // A refresh pass or a pairing-code request still waiting for the daemon
  // would never be resumed once the shell is gone.
  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT in SetUp failed, and then there may be no
    // shell yet.
    if (shell_ == nullptr) return;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          // Both kinds of work must be idle at the same moment. The wait keeps the event loop
          // running, which is what lets them finish.
          return !shell_->refreshLoop()->Passing() && shell_->libraries()->qrLoading().empty();
        },
        30000));
    shell_.reset();
  }

  // ASSERT cannot be used in a function that returns a value, so a missing sheet is only recorded
  // here, and callers check the pointer before they use it.
  NewLibrarySheet* Open() {
    Click(sidebar_->newLibraryButton());
    EXPECT_NE(sidebar_->newLibrarySheet(), nullptr);
    return sidebar_->newLibrarySheet();
  }

  // Declared before shell_ and therefore destroyed after it.
  model::testing::AdminDaemon daemon_;
  std::unique_ptr<AppShellView> shell_;
  // Points into shell_ and is valid only until TearDown resets that.
  CompanionSidebar* sidebar_ = nullptr;
};

TEST_F(NewLibraryFormTest, CreatedLibraryIsSelectedOnceTheReloadListsIt) {
  NewLibrarySheet* sheet = Open();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->nameField()->text().isEmpty());
  EXPECT_EQ(sheet->nameField()->placeholderText(), "例如：家庭相册");
  // Spaces alone count as no name: the button stays disabled, and Return, which otherwise submits,
  // must be ignored as well.
  QTest::keyClicks(sheet->nameField(), "   ");
  EXPECT_FALSE(sheet->createButton()->isEnabled());
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  EXPECT_EQ(sidebar_->newLibrarySheet(), sheet) << "a blank name closed the sheet";

  sheet->nameField()->setText("  家庭 相册\n");
  ASSERT_TRUE(sheet->createButton()->isEnabled());
  // Set up before Return is pressed, so the signal cannot be missed however fast the creation
  // ends.
  QSignalSpy created(sidebar_, &CompanionSidebar::creationFinished);
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  // The sheet closes within the key press, before the daemon has answered, so `sheet` must not be
  // used from here on. Creation and reload go on in the sidebar, and creationFinished marks their
  // end.
  EXPECT_EQ(sidebar_->newLibrarySheet(), nullptr);
  EXPECT_FALSE(shell_->bindings()->showsGettingStarted());
  EXPECT_TRUE(sidebar_->newName().empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return created.count() == 1; }, 10000));
  // The daemon chooses the id, so the test finds the library through the selection and compares
  // the two instead of expecting a fixed id.
  const auto selected = shell_->libraries()->selectedLibrary();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->name, "家庭 相册") << "sent trimmed, inner space kept";
  EXPECT_EQ(shell_->libraries()->selectedID(), selected->id);
  ASSERT_EQ(sidebar_->libraryRows().size(), 1);
  EXPECT_TRUE(sidebar_->libraryRows()[0]->isChecked());
  EXPECT_EQ(sidebar_->libraryRows()[0]->title(), "家庭 相册");
}

TEST_F(NewLibraryFormTest, CancelCloseAndEscapeSendNothingAndTheFormOpensEmpty) {
  // One round each for Cancel, the close button and Escape. Every round leaves "trip" in the
  // field, so the next round's check for an empty field proves that the abandoned name was
  // dropped.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    NewLibrarySheet* sheet = Open();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->nameField()->text().isEmpty());
    QTest::keyClicks(sheet->nameField(), "trip");
    if (way == 0) Click(sheet->cancelButton());
    if (way == 1) Click(sheet->closeButton());
    if (way == 2) QTest::keyClick(sheet->nameField(), Qt::Key_Escape);
    // The sidebar may let go of the sheet only in a later turn of the event loop, so this is
    // waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar_->newLibrarySheet() == nullptr; }, 2000));
  }
  EXPECT_TRUE(shell_->libraries()->libraries().empty());
  EXPECT_TRUE(shell_->bindings()->showsGettingStarted());
}

TEST_F(NewLibraryFormTest, NothingHappensWhileStoppedOrWithoutTheShellToken) {
  NewLibrarySheet* sheet = Open();
  ASSERT_NE(sheet, nullptr);
  sheet->nameField()->setText("旅行");
  world_.Model().stopDaemon();
  // The button depends on the name alone and stays enabled after the stop. The stopped service is
  // therefore noticed when the button is clicked, and the typed name survives.
  ASSERT_TRUE(sheet->createButton()->isEnabled());
  Click(sheet->createButton());
  EXPECT_EQ(sidebar_->newLibrarySheet(), sheet) << "stopped: the sheet stays with its text";
  EXPECT_EQ(sheet->nameField()->text(), "旅行");
  sidebar_->dismissNewLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sidebar_->newLibrarySheet() == nullptr; }, 2000));

  // Running, but the configured data directory has no shell token: the sheet
  // closes, the getting-started page is left, nothing else.
  world_.Daemon().answering = true;
  ASSERT_TRUE(world_.Start());
  core::ConfigModel config = world_.Model().config();
  // Changed only after Start has succeeded, so the service counts as running and the missing token
  // is the one obstacle left.
  config.data_dir = world_.Dir("elsewhere");
  world_.Model().setConfig(config);
  sheet = Open();
  sheet->nameField()->setText("旅行");
  Click(sheet->createButton());
  EXPECT_EQ(sidebar_->newLibrarySheet(), nullptr);
  EXPECT_FALSE(shell_->bindings()->showsGettingStarted());
  // There is no event to wait for when nothing should happen. The short wait gives a stray request
  // or message the chance to show up before the checks.
  QTest::qWait(50);
  EXPECT_FALSE(shell_->libraries()->message());
  EXPECT_FALSE(shell_->libraries()->selectedID());
}

TEST_F(NewLibraryFormTest, RefusalShowsTheErrorLineAndKeepsTheSelection) {
  // No listed library has this id. That makes it easy to tell a kept selection from one that was
  // cleared or moved to a row.
  shell_->libraries()->setSelectedID(std::string("kept"));
  // The daemon refuses a name it cannot use.
  shell_->libraries()->setClient(model::LibraryAdminClient{
      .use_tls = true,
      .fetch = [](QNetworkRequest, QByteArray,
                  QByteArray) -> QCoro::Task<base::Result<model::LoopbackAnswer>> {
        // The lambda ignores its arguments and answers every request this way, so a reload of the
        // list would get the 400 too, not just the creation. It captures nothing, so the coroutine
        // holds no reference that could go stale.
        co_return model::LoopbackAnswer{
            .status = 400, .headers = {}, .body = QByteArray(R"({"error":"bad_name"})")};
      }});
  NewLibrarySheet* sheet = Open();
  ASSERT_NE(sheet, nullptr);
  // The form itself refuses only blank names; this one passes it and is turned down by the answer.
  // creationFinished is expected after a failure as well.
  sheet->nameField()->setText("../x");
  QSignalSpy done(sidebar_, &CompanionSidebar::creationFinished);
  Click(sheet->createButton());
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 5000));
  EXPECT_EQ(shell_->libraries()->message(), "没有建成新图库");
  EXPECT_EQ(shell_->libraries()->selectedID(), "kept");
}

// Each test here owns its shell as a local variable and opens the sheet through the gear button,
// as the owner would.
class ServiceSettingsSheetTest : public ShellViewTest {
 protected:
  ServiceSettingsView* Open(AppShellView& shell) {
    Click(shell.sidebar()->gearButton());
    ServiceSettingsView* view = shell.sidebar()->serviceSettings();
    EXPECT_NE(view, nullptr);
    return view;
  }
};

TEST_F(ServiceSettingsSheetTest, StoppedServiceCard) {
  auto shell = Show();
  ServiceSettingsView* view = Open(*shell);
  ASSERT_NE(view, nullptr);
  EXPECT_GE(view->minimumWidth(), 760);
  EXPECT_GE(view->minimumHeight(), 640);
  EXPECT_EQ(view->serviceStateLabel()->text(), "未启动");
  EXPECT_EQ(view->serviceButton()->text(), "启动服务");
  // Visibility is asked relative to the sheet, so the answer depends on the card's own hidden
  // parts and not on the window around it.
  EXPECT_FALSE(view->runningDetails()->isVisibleTo(view));
  EXPECT_FALSE(view->scanLine()->isVisibleTo(view));
  EXPECT_FALSE(view->faceLine()->isVisibleTo(view));
  EXPECT_TRUE(view->tlsSwitch()->isEnabled());
  EXPECT_TRUE(view->tlsSwitch()->isChecked());
  EXPECT_FALSE(view->keepRunningSwitch()->isChecked());
  EXPECT_EQ(view->dataDirectoryValue()->text().toStdString(),
            core::AbbreviatingHomeDirectory(world_.DataDir()));
  EXPECT_TRUE(ShownTexts(view).contains(QString::number(world_.port)));
  // "打开" reveals the full path.
  Click(ButtonNamed(view, "打开数据目录"));
  // The label shows the path with the home directory abbreviated, but the path handed over must be
  // the full one. Comparing the whole vector also proves that it was handed over exactly once.
  EXPECT_EQ(world_.revealed, std::vector<std::string>{world_.DataDir()});
  // The scan roots wait for the service; the directories do not.
  EXPECT_TRUE(ShownTexts(view->scanRootList()).contains("启动服务后可查看目录库中的扫描根。"));
  EXPECT_EQ(ShownTexts(view->authorizedList()), QStringList{"/photos/a"});
  // Time for five rounds of the sheet's 2-second refresh, had it been running.
  world_.Clock().Advance(10s);
  EXPECT_TRUE(world_.Daemon().status_requests.empty()) << "no refresh while stopped";

  // The TLS switch is stored at once.
  Click(view->tlsSwitch());
  EXPECT_FALSE(view->tlsSwitch()->isChecked());
  EXPECT_FALSE(world_.Store().Load()->tls_enabled);
}

TEST_F(ServiceSettingsSheetTest, StartRefreshAndStopFromTheSheet) {
  // The scan and face answers are in place before the start, so the first refresh already finds
  // them and the lines can be checked without advancing the clock.
  world_.Daemon().bodies["/v1/scan-status"] = testing::Scanning();
  world_.Daemon().bodies["/v1/face-status"] =
      R"({"available":false,"candidates":0,"analyzed":0,"pending":0,"running":false})";
  auto shell = Show();
  ServiceSettingsView* view = Open(*shell);
  ASSERT_NE(view, nullptr);
  Click(view->serviceButton());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->controls().isStarting(); }, 5000));
  // Starts and stops from the sheet log their own wording, different from that of the footer
  // button.
  EXPECT_EQ(shell->eventLog()->entries().back().message, "已从服务配置页启动");
  EXPECT_EQ(view->serviceStateLabel()->text(), "运行中");
  EXPECT_EQ(view->serviceButton()->text(), "停止服务");
  EXPECT_TRUE(view->runningDetails()->isVisibleTo(view));
  EXPECT_EQ(view->deviceValue()->text(), "mac-1");
  EXPECT_TRUE(view->versionRow()->isVisibleTo(view));
  EXPECT_EQ(view->tlsLine()->text(), "手机接口是 HTTPS");
  EXPECT_FALSE(view->tlsSwitch()->isEnabled());
  EXPECT_EQ(view->scanLine()->text(), "正在整理 1/5");
  EXPECT_EQ(view->faceLine()->text(), "人脸引擎不可用（未捆绑模型或 ORT）");
  EXPECT_EQ(view->faceLine()->palette().color(QPalette::WindowText),
            RoleColor(widgets::PaletteOf(*view), core::kWarning));
  const QStringList roots = ShownTexts(view->scanRootList());
  EXPECT_TRUE(roots.contains("共 1 个（已入库 ≠ 一定扫完）"));
  EXPECT_TRUE(roots.contains("trip"));
  EXPECT_TRUE(roots.contains("/photos/a/trip"));

  // The sheet's own refresh every 2 s, beside the shell's own loop.
  const size_t passes = world_.Daemon().StatusPasses();
  const size_t asked = world_.Clock().Requested().size();
  world_.Clock().Advance(2000ms);
  EXPECT_GT(world_.Daemon().StatusPasses(), passes);
  // Searches only the delays requested after `asked`. A new one of 2000 ms shows that the sheet's
  // refresh armed itself again; the shell's loop asks for 4000 ms.
  EXPECT_NE(std::find(world_.Clock().Requested().begin() + asked, world_.Clock().Requested().end(),
                      2000ms),
            world_.Clock().Requested().end());

  // Without a health answer: the configured device id, no version row.
  world_.Daemon().bodies.erase("/v1/health");
  // Runs the event loop until this one refresh is finished, so the labels can be checked right
  // after it without touching the clock.
  QCoro::waitFor(world_.Model().refreshStatus());
  EXPECT_EQ(view->deviceValue()->text(), "—");
  EXPECT_FALSE(view->versionRow()->isVisibleTo(view));

  Click(view->serviceButton());
  EXPECT_EQ(shell->eventLog()->entries().back().message, "已从服务配置页停止");
  EXPECT_EQ(view->serviceStateLabel()->text(), "未启动");
  EXPECT_FALSE(view->runningDetails()->isVisibleTo(view));
  EXPECT_FALSE(view->scanLine()->isVisibleTo(view));
  EXPECT_TRUE(view->tlsSwitch()->isEnabled());
}

TEST_F(ServiceSettingsSheetTest, KeepRunningSwitchRestartsAndLogs) {
  ASSERT_TRUE(world_.Start());
  auto shell = Show();
  ServiceSettingsView* view = Open(*shell);
  ASSERT_NE(view, nullptr);
  // Forgets the calls of the start above, so that an "install" found later can only come from the
  // switch.
  world_.Daemon().calls.clear();
  Click(view->keepRunningSwitch());
  // Waits for the log line and not for a fixed time. The emptiness test comes first because back()
  // on an empty list is undefined.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !shell->eventLog()->entries().empty() &&
               shell->eventLog()->entries().back().message == "已开启退出后常驻（LaunchAgent）";
      },
      5000));
  EXPECT_TRUE(view->keepRunningSwitch()->isChecked());
  EXPECT_TRUE(world_.Model().launchedViaLaunchAgent());
  EXPECT_NE(std::find(world_.Daemon().calls.begin(), world_.Daemon().calls.end(), "install"),
            world_.Daemon().calls.end());

  // A flip after the session expired: the period ends (its sheet, log and
  // all) while the switch's task still runs; the task finds them gone.
  world_.Daemon().now += 2h;
  Click(view->keepRunningSwitch());
  // The sheet went with the session inside that click, so `view` is dangling from here on and only
  // the shell and the model are asked.
  EXPECT_FALSE(shell->hasSession());
  // Gives the switch's leftover task time to run on and find its session gone. The first flip set
  // the value to true, so a second one that took effect would have made it false.
  QTest::qWait(50);
  EXPECT_TRUE(world_.Model().config().keep_running_after_quit) << "the refused flip changed it";
}

TEST_F(ServiceSettingsSheetTest, NetworkCardCopiesAndPicksInterfaces) {
  auto shell = Show();
  world_.interfaces = {{"en0", "192.0.2.7", true}};
  ServiceSettingsView* view = Open(*shell);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->networkFields()->isVisibleTo(view));
  // The picker is offered only when there is something to choose between.
  EXPECT_FALSE(view->interfacePicker()->isVisibleTo(view)) << "one address: no picker";
  const QStringList fields = ShownTexts(view->networkFields());
  EXPECT_TRUE(fields.contains("en0"));
  EXPECT_TRUE(fields.contains("192.0.2.7"));
  EXPECT_TRUE(fields.contains("192.0.2.7:" + QString::number(world_.port)));

  Click(ButtonNamed(view, "复制 IP"));
  EXPECT_EQ(QApplication::clipboard()->text(), "192.0.2.7");
  EXPECT_EQ(view->flashLabel()->text(), "已复制IP");
  EXPECT_TRUE(view->flashLabel()->isVisibleTo(view));
  // The first copy is now 1000 ms old. The 500 ms added below make it 1500, by which time its
  // timer has run out, so the second message disappears after only half a second.
  world_.Clock().Advance(1000ms);
  Click(ButtonNamed(view, "复制访问地址"));
  EXPECT_EQ(QApplication::clipboard()->text(), "192.0.2.7:" + QString::number(world_.port));
  EXPECT_EQ(view->flashLabel()->text(), "已复制地址");
  // The first copy's timer clears whatever shows.
  world_.Clock().Advance(500ms);
  EXPECT_FALSE(view->flashLabel()->isVisibleTo(view));

  // Two addresses: the picker; "刷新" goes back to the first.
  world_.interfaces = {{"en0", "192.0.2.7", true}, {"eth1", "10.9.8.7", false}};
  // The changed interface list is taken up when this button is clicked, so each new list in this
  // test is followed by a click.
  Click(ButtonNamed(view, "刷新"));
  ASSERT_TRUE(view->interfacePicker()->isVisibleTo(view));
  EXPECT_EQ(view->interfacePicker()->accessibleName(), "选用网卡");
  EXPECT_EQ(view->interfacePicker()->itemText(1), "eth1 · 10.9.8.7");
  // Emits the combo box's signal directly, as a choice by the user would; setting the index from
  // code does not emit it.
  view->interfacePicker()->activated(1);
  // The id joins name and address, so two addresses on one interface stay distinct choices.
  EXPECT_EQ(view->selectedInterfaceID(), "eth1|10.9.8.7");
  EXPECT_TRUE(ShownTexts(view->networkFields()).contains("10.9.8.7"));
  Click(ButtonNamed(view, "刷新"));
  EXPECT_FALSE(view->selectedInterfaceID());
  EXPECT_TRUE(ShownTexts(view->networkFields()).contains("192.0.2.7"));

  // No address at all: the warning in place of the fields.
  world_.interfaces.clear();
  Click(ButtonNamed(view, "刷新"));
  EXPECT_FALSE(view->networkFields()->isVisibleTo(view));
  EXPECT_TRUE(view->networkWarning()->isVisibleTo(view));
}

TEST_F(ServiceSettingsSheetTest, EventLogCardShowsTheNewestFortyAndClears) {
  auto shell = Show();
  ServiceSettingsView* view = Open(*shell);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(ShownTexts(view->eventList()), QStringList{"暂无事件。"});
  // One entry more than the card shows, so that exactly one has to fall off. The last is an error,
  // which makes its level visible in the first header.
  for (int i = 1; i <= 41; ++i) {
    shell->eventLog()->append(i == 41 ? model::AppEventLevel::kError : model::AppEventLevel::kInfo,
                              "服务", "entry " + std::to_string(i));
  }
  const QStringList texts = ShownTexts(view->eventList());
  // Newest first with two labels each, so the message of entry n stands at 2 * (41 - n) + 1: entry
  // 41 at 1 and entry 2 at 79. Entry 1 would need 81 and is left out.
  ASSERT_EQ(texts.size(), 80);  // a header line and a message per entry
  EXPECT_TRUE(texts[0].endsWith(" · error · 服务")) << texts[0].toStdString();
  EXPECT_EQ(texts[1], "entry 41");
  EXPECT_EQ(texts[79], "entry 2");
  EXPECT_FALSE(texts.contains("entry 1"));

  Click(ButtonNamed(view, "打开排查日志"));
  // The log button reveals the directory that also holds the token.
  EXPECT_EQ(world_.revealed.back(), world_.Model().collaborators().token_directory);
  Click(ButtonNamed(view, "清空视图"));
  EXPECT_TRUE(shell->eventLog()->entries().empty()) << "cleared for every reader";
  EXPECT_EQ(ShownTexts(view->eventList()), QStringList{"暂无事件。"});
}

TEST_F(ServiceSettingsSheetTest, EscapeAndReturnCloseTheSheetAndStopItsRefresh) {
  ASSERT_TRUE(world_.Start());
  auto shell = Show();
  // The sheet is opened afresh for each key, which also shows that it can be opened again after
  // being closed.
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    ServiceSettingsView* view = Open(*shell);
    ASSERT_NE(view, nullptr);
    QTest::keyClick(view, key);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return shell->sidebar()->serviceSettings() == nullptr; }, 2000));
  }
  // Only the shell's 4-second loop is left.
  world_.Clock().Advance(60s);
  const std::vector<std::chrono::milliseconds>& asked = world_.Clock().Requested();
  // A refresh left over from either sheet would keep asking for 2000 ms delays throughout the
  // minute.
  EXPECT_EQ(asked.back(), 4000ms);
}

}  // namespace
}  // namespace korvalin::companion::shell
