// The workspace pane as the owner meets it, off screen against the built
// daemon: the welcome page and its step buttons, the tabs, the rename with
// its refusal, the pairing code requested once, read back from the drawn
// QR code, refreshed and dropped by unbinding a paired phone, and the
// library chip's damping.

#include "KorvalinCompanion/workspace/library_workspace_view.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkRequest>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QUrl>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/user_defaults.h"
#include "KorvalinCompanion/model/local_user_preferences.h"
#include "KorvalinCompanion/workspace/folders_editor.h"
#include "KorvalinCompanion/workspace/system_photos_access.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "KorvalinCompanion/workspace/workspace_test_daemon.h"

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n"
         "leak:libfontconfig.so\nleak:libQt6Gui.so\n";
}

namespace korvalin::companion::workspace {
namespace {

using testing::Wait;
using testing::WorkspaceDaemon;
using namespace std::chrono_literals;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::WidgetsEnvironment);

// The visible button with exactly this text (or accessible name).
QPushButton* Button(QWidget& root, const QString& text) {
  for (QPushButton* button : root.findChildren<QPushButton*>()) {
    if ((button->text() == text || button->accessibleName() == text) &&
        button->isVisibleTo(&root)) {
      return button;
    }
  }
  return nullptr;
}

bool ShowsText(QWidget& root, const QString& text) {
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisibleTo(&root)) return true;
  }
  return false;
}

// Runs the event loop until `done` holds or the bound passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds bound = 20s) {
  return QTest::qWaitFor(done, static_cast<int>(bound.count()));
}

// What zbarimg reads from the drawn QR code. The code is drawn at its size
// in points, under three pixels a module on a screen of ratio 1; the scanner
// gets it magnified without smoothing, as a phone's camera would come close.
std::string ScanDrawnCode(QWidget& button, const std::string& file) {
  const QImage drawn = button.grab().toImage();
  EXPECT_TRUE(drawn.scaled(drawn.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                  .save(QString::fromStdString(file), "PNG"));
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"),
             {QStringLiteral("--raw"), QStringLiteral("-q"), QString::fromStdString(file)});
  EXPECT_TRUE(zbar.waitForFinished(30000));
  return zbar.readAllStandardOutput().trimmed().toStdString();
}

// Records the folders handed to the desktop's file manager.
class OpenedUrls : public QObject {
  Q_OBJECT

 public:
  OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open"); }
  ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  std::vector<std::string> paths;

 public slots:
  void Open(const QUrl& url) { paths.push_back(url.toLocalFile().toStdString()); }
};

TEST(FileManagerTest, FoldersAndThePhotosSettingsOpenAsFolders) {
  fixtures::ScopedTempDir dir("file_manager");
  OpenedUrls opened;
  EXPECT_TRUE(RevealInFileManager("  " + dir.Path() + "\n"));
  EXPECT_FALSE(RevealInFileManager(dir.File("missing")));
  std::ofstream(dir.File("file")) << "x";
  EXPECT_FALSE(RevealInFileManager(dir.File("file")));
  EXPECT_EQ(opened.paths, std::vector<std::string>{dir.Path()});

  // The privacy settings are the Photos library's folder, or the folder it
  // would be made in.
  ASSERT_EQ(::setenv("KORVALIN_PHOTOS_LIBRARY", dir.File("photos").c_str(), 1), 0);
  SystemPhotosAccess::System(nullptr).open_privacy_settings();
  ASSERT_TRUE(WritePhotosAccess(dir.File("photos"), PhotosAccess::kLimited).has_value());
  EXPECT_EQ(SystemPhotosAccess::System(nullptr).current_status(), PhotosAccess::kLimited);
  SystemPhotosAccess::System(nullptr).open_privacy_settings();
  EXPECT_EQ(opened.paths, (std::vector<std::string>{dir.Path(), dir.Path(), dir.File("photos")}));
  ASSERT_EQ(::unsetenv("KORVALIN_PHOTOS_LIBRARY"), 0);
}

class WorkspaceViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.WaitReady());
    model_ = daemon_.AdoptingModel();
    ASSERT_TRUE(model_->isRunning());
  }

  // A pairing code the pane asked for may still be on its way; it lands
  // before the daemon goes.
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return libraries_.qrLoading().empty(); }));
  }

  WorkspaceDaemon daemon_;
  std::unique_ptr<model::CompanionAppModel> model_;
  model::LibraryAdminModel libraries_;
  ShellBindings bindings_;
  model::LocalUserPreferences prefs_{core::UserDefaults::Standard()};
  fixtures::ScopedTempDir shots_{"workspace_shots"};
};

TEST_F(WorkspaceViewTest, WelcomeTabsAndRename) {
  LibraryWorkspaceView view(*model_, libraries_, bindings_, prefs_);
  view.setLanAddressSource([] { return std::optional<std::string>("192.168.1.20"); });
  view.resize(900, 800);
  view.show();

  // No library: the guide without buttons, whatever the flag says.
  bindings_.setShowsGettingStarted(false);
  EXPECT_TRUE(ShowsText(view, QStringLiteral("服务已在运行")));
  EXPECT_EQ(Button(view, QStringLiteral("关闭引导")), nullptr);
  EXPECT_EQ(Button(view, QStringLiteral("去整理")), nullptr);

  const core::AdminLibrary library = daemon_.CreateLibrary(libraries_, "家里");
  bindings_.setShowsGettingStarted(true);
  ASSERT_NE(Button(view, QStringLiteral("去整理")), nullptr);
  Button(view, QStringLiteral("去整理"))->click();
  EXPECT_FALSE(bindings_.showsGettingStarted());
  EXPECT_EQ(bindings_.section(), LibrarySection::kFolders);
  EXPECT_TRUE(ShowsText(view, QString::fromStdString(std::string(kPrivacyNote))));

  // The guide again, closed: the preference is stored, the section kept.
  bindings_.setShowsGettingStarted(true);
  Button(view, QStringLiteral("关闭引导"))->click();
  EXPECT_FALSE(bindings_.showsGettingStarted());
  EXPECT_TRUE(prefs_.welcomeDismissed());
  EXPECT_TRUE(model::LocalUserPreferences(core::UserDefaults::Standard()).welcomeDismissed());
  EXPECT_EQ(bindings_.section(), LibrarySection::kFolders);

  // Tabs set the section and nothing else.
  QTabBar* tabs = view.findChild<QTabBar*>();
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(2), QStringLiteral("备份设置"));
  EXPECT_EQ(tabs->currentIndex(), 1);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
  EXPECT_EQ(bindings_.section(), LibrarySection::kBackup);
  EXPECT_TRUE(Button(view, QStringLiteral("保存设置")) != nullptr);

  // Rename: trimmed and saved; an unchanged name sends nothing; a refused
  // one keeps the field open with the error.
  view.beginRename();
  EXPECT_TRUE(view.editingName());
  EXPECT_EQ(view.nameDraft(), "家里");
  view.setNameDraft("  老家  ");
  Wait(view.commitRename());
  EXPECT_FALSE(view.editingName());
  EXPECT_EQ(view.nameError(), std::nullopt);
  EXPECT_EQ(libraries_.selectedLibrary()->name, "老家");
  view.beginRename();
  view.setNameDraft(" 老家 ");
  Wait(view.commitRename());
  EXPECT_FALSE(view.editingName());
  view.beginRename();
  view.setNameDraft(std::string(200, 'x'));
  Wait(view.commitRename());
  EXPECT_TRUE(view.editingName());
  EXPECT_EQ(view.nameError(), "图库名称不能用");
  EXPECT_TRUE(ShowsText(view, QStringLiteral("图库名称不能用")));
  // Another library closes the field and clears the error.
  const core::AdminLibrary second = daemon_.CreateLibrary(libraries_, "父母家");
  EXPECT_FALSE(view.editingName());
  EXPECT_EQ(view.nameError(), std::nullopt);
  EXPECT_EQ(libraries_.selectedLibrary()->id, second.id);
  EXPECT_NE(second.id, library.id);
}

TEST_F(WorkspaceViewTest, PairingCodeIsDrawnRefreshedAndDroppedByUnbinding) {
  bindings_.setShowsGettingStarted(false);
  LibraryWorkspaceView view(*model_, libraries_, bindings_, prefs_);
  view.setLanAddressSource([] { return std::optional<std::string>("192.168.1.20"); });
  view.resize(900, 900);
  view.show();

  // The first code is requested once a library is selected while the
  // service runs.
  const core::AdminLibrary library = daemon_.CreateLibrary(libraries_, "家里");
  ASSERT_TRUE(WaitUntil([&] { return libraries_.qrByID().contains(library.id); }))
      << libraries_.message().value_or("(no message)") << " loading "
      << libraries_.qrLoading().size();
  const std::string first = libraries_.qrByID().at(library.id).payload;
  QPushButton* code = Button(view, QStringLiteral("图库绑定二维码，点击刷新"));
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(code->isEnabled());
  EXPECT_EQ(ScanDrawnCode(*code, shots_.File("first.png")), first);
  EXPECT_TRUE(ShowsText(view, QStringLiteral("192.168.1.20:") + QString::number(daemon_.Port())));
  EXPECT_TRUE(ShowsText(view, QStringLiteral("尚未绑定")));

  // A refresh asks for a new code in place of the current one.
  Button(view, QStringLiteral("刷新二维码"))->click();
  ASSERT_TRUE(WaitUntil([&] { return libraries_.qrByID().at(library.id).payload != first; }));
  const std::string second = libraries_.qrByID().at(library.id).payload;
  ASSERT_TRUE(WaitUntil([&] { return ScanDrawnCode(*code, shots_.File("second.png")) == second; }));

  // A phone pairs with the code; the library shows bound.
  const std::string pairing_code = nlohmann::json::parse(second).value("pairingCode", "");
  ASSERT_FALSE(pairing_code.empty());
  QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/v1/pair").arg(daemon_.Port())));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  const nlohmann::json body = {
      {"libraryId", library.id}, {"pairingCode", pairing_code}, {"accountId", "acct-a"}};
  auto paired =
      Wait(libraries_.client().fetch(request, "POST", QByteArray::fromStdString(body.dump())));
  ASSERT_TRUE(paired.has_value());
  Wait(libraries_.reload(daemon_.Port(), true, daemon_.DataDir()));
  ASSERT_EQ(libraries_.selectedLibrary()->BoundAccountLabel(), "acct-a");
  EXPECT_TRUE(ShowsText(view, QStringLiteral("已绑定 acct-a")));
  ASSERT_NE(Button(view, QStringLiteral("解绑")), nullptr);

  // Unbinding asks first; cancelling sends nothing.
  Button(view, QStringLiteral("解绑"))->click();
  EXPECT_EQ(view.pendingUnbindLibraryID(), library.id);
  view.cancelUnbind();
  Wait(libraries_.reload(daemon_.Port(), true, daemon_.DataDir()));
  EXPECT_EQ(libraries_.selectedLibrary()->BoundAccountLabel(), "acct-a");

  // Confirmed: the binding and the cached code go, and a fresh code comes.
  view.requestUnbind(library.id);
  Wait(view.confirmUnbind());
  EXPECT_EQ(libraries_.selectedLibrary()->BoundAccountLabel(), "");
  ASSERT_TRUE(WaitUntil([&] { return libraries_.qrByID().contains(library.id); }));
  EXPECT_NE(libraries_.qrByID().at(library.id).payload, second);
  EXPECT_EQ(libraries_.message(), std::nullopt);
}

TEST_F(WorkspaceViewTest, LibraryChipTurnsStaleOnlyOnTheSecondReading) {
  const core::AdminLibrary library = daemon_.CreateLibrary(libraries_, "家里");
  bindings_.setShowsGettingStarted(false);
  LibraryWorkspaceView view(*model_, libraries_, bindings_, prefs_);
  auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  view.setClock([&] { return now; });
  view.show();

  auto seen = [&](int64_t seconds_ago, std::optional<std::string> library_id) {
    core::AdminOverview overview = libraries_.overview().value_or(core::AdminOverview{});
    core::AdminClient phone{"阿明的手机", "iOS", "10.0.0.2",
                            std::chrono::system_clock::to_time_t(now) - seconds_ago, library_id};
    core::AdminClient stranger{"别人", "Android", "10.0.0.3",
                               std::chrono::system_clock::to_time_t(now), std::nullopt};
    overview.clients = std::vector<core::AdminClient>{phone, stranger};
    libraries_.setOverview(overview);
  };
  using Case = core::ConnectedClientChipState::Case;
  seen(60, library.id);
  EXPECT_EQ(view.libraryChipDisplayed().kind, Case::kActive);
  EXPECT_TRUE(ShowsText(view, QStringLiteral("手机已连接，正在同步。")));
  ASSERT_TRUE(ShowsText(view, QStringLiteral("阿明的手机")));
  EXPECT_FALSE(ShowsText(view, QStringLiteral("别人"))) << "a phone of no library is not listed";
  // No timer: time alone changes nothing until a refresh.
  now += 140s;
  EXPECT_EQ(view.libraryChipDisplayed().kind, Case::kActive);
  view.refreshLibraryChip();  // 200 s old: one stale reading keeps the active chip
  EXPECT_EQ(view.libraryChipDisplayed().kind, Case::kActive);
  now += 10s;
  view.refreshLibraryChip();
  EXPECT_EQ(view.libraryChipDisplayed().kind, Case::kStale);
  EXPECT_TRUE(ShowsText(view, QStringLiteral("手机刚断开。")));
  seen(900, library.id);
  EXPECT_EQ(view.libraryChipDisplayed().kind, Case::kNone);
  EXPECT_TRUE(ShowsText(view, QStringLiteral("这个图库最近没有手机连上。")));
}

}  // namespace
}  // namespace korvalin::companion::workspace

#include "library_workspace_view_test.moc"
