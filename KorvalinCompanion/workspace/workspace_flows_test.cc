// The workspace's flows against the built daemon on loopback: the change
// pipeline of a library's folders with each of its failure rows, the backup
// form's refusals and saves, and the Photos source attached, refused and
// imported from a directory-backed Photos library.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/workspace/backup_editing.h"
#include "KorvalinCompanion/workspace/folder_changes.h"
#include "KorvalinCompanion/workspace/system_photos_editing.h"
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

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::WidgetsEnvironment);

bool Has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The library as the daemon now holds it.
core::AdminLibrary Stored(WorkspaceDaemon& daemon, model::LibraryAdminModel& libraries,
                          const std::string& id) {
  Wait(libraries.reload(daemon.Port(), true, daemon.DataDir()));
  for (const core::AdminLibrary& library : libraries.libraries()) {
    if (library.id == id) return library;
  }
  ADD_FAILURE() << "no library " << id;
  return {};
}

// The daemon's allowed roots, as its overview lists them.
std::vector<std::string> DaemonRoots(WorkspaceDaemon& daemon, model::LibraryAdminModel& libraries) {
  Wait(libraries.reload(daemon.Port(), true, daemon.DataDir()));
  std::vector<std::string> roots;
  if (libraries.overview() && libraries.overview()->allowed) {
    for (const core::AdminPath& path : *libraries.overview()->allowed) roots.push_back(path.path);
  }
  return roots;
}

// The shell secret out of the way for a while.
class HiddenShellSecret {
 public:
  explicit HiddenShellSecret(const WorkspaceDaemon& daemon)
      : path_(daemon.DataDir() + "/admin-shell") {
    std::filesystem::rename(path_, path_ + ".away");
  }
  ~HiddenShellSecret() { std::filesystem::rename(path_ + ".away", path_); }

 private:
  std::string path_;
};

TEST(FolderChangesTest, AddNestRemoveAndAFailedHandOver) {
  WorkspaceDaemon daemon;
  ASSERT_TRUE(daemon.WaitReady());
  auto model = daemon.AdoptingModel();
  ASSERT_TRUE(model->isRunning());
  model::LibraryAdminModel libraries;
  const core::AdminLibrary library = daemon.CreateLibrary(libraries, "家里");
  FoldersEditing editing(*model, libraries);
  QObject::connect(&libraries, &model::LibraryAdminModel::librariesChanged, &editing, [&] {
    if (auto selected = libraries.selectedLibrary()) editing.setLibrary(*selected);
  });
  editing.setLibrary(library);

  // A cancelled chooser changes nothing.
  Wait(editing.addFolders(std::nullopt));
  EXPECT_TRUE(editing.directoryPaths().empty());
  EXPECT_EQ(editing.rowError(), std::nullopt);

  // A folder the service lacks: configuration, daemon, then the record.
  const std::string trips = daemon.Dir("trips");
  Wait(editing.addFolders(std::vector<std::string>{trips}));
  EXPECT_EQ(editing.rowError(), std::nullopt);
  EXPECT_FALSE(editing.saving());
  EXPECT_TRUE(Has(model->config().authorized_roots, trips));
  EXPECT_EQ(model->launchedAllowRoots(), model->config().authorized_roots);
  EXPECT_TRUE(Has(DaemonRoots(daemon, libraries), trips));
  EXPECT_EQ(DirectoryPaths(Stored(daemon, libraries, library.id)), std::vector<std::string>{trips});

  // Of the new ones, the nested folder is refused and the other still saved;
  // a folder listed under the same text is neither added nor refused.
  const std::string inner = daemon.Dir("trips/2024");
  const std::string pets = daemon.Dir("pets");
  Wait(editing.addFolders(std::vector<std::string>{trips, inner, pets}));
  EXPECT_EQ(editing.rowError(), std::nullopt) << "a successful save clears the refusal";
  EXPECT_EQ(DirectoryPaths(Stored(daemon, libraries, library.id)),
            (std::vector<std::string>{trips, pets}));
  Wait(editing.addFolders(std::vector<std::string>{trips, pets, inner}));
  EXPECT_EQ(editing.rowError(), std::string(core::kNestedFoldersText));
  EXPECT_EQ(DirectoryPaths(Stored(daemon, libraries, library.id)),
            (std::vector<std::string>{trips, pets}));

  // Without the shell secret the hand-over fails: the new root leaves the
  // configuration again, daemon and record keep what they had.
  const std::string garden = daemon.Dir("garden");
  {
    HiddenShellSecret hidden(daemon);
    Wait(editing.addFolders(std::vector<std::string>{trips, pets, garden}));
  }
  EXPECT_EQ(editing.rowError(), std::string(kHandOverFailedText));
  EXPECT_FALSE(editing.saving());
  EXPECT_FALSE(Has(model->config().authorized_roots, garden));
  EXPECT_FALSE(Has(DaemonRoots(daemon, libraries), garden));
  EXPECT_EQ(DirectoryPaths(Stored(daemon, libraries, library.id)),
            (std::vector<std::string>{trips, pets}));

  // Another library lists "trips": removing it here keeps it authorised.
  model::LibraryAdminClient client{.use_tls = true, .fetch = libraries.client().fetch};
  auto other = Wait(client.createLibrary("父母家", daemon.Port(), daemon.Shell().value_or("")));
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(Wait(libraries.save(WithDirectories(libraries, *other, {trips}), daemon.Port(), true,
                                daemon.DataDir(), false)),
            std::nullopt);
  Wait(libraries.reload(daemon.Port(), true, daemon.DataDir()));
  libraries.setSelectedID(library.id);
  editing.requestRemove(trips);
  EXPECT_EQ(editing.pendingRemove(), trips);
  Wait(editing.confirmRemove());
  EXPECT_EQ(editing.pendingRemove(), std::nullopt);
  EXPECT_EQ(DirectoryPaths(Stored(daemon, libraries, library.id)), std::vector<std::string>{pets});
  EXPECT_TRUE(Has(model->config().authorized_roots, trips));

  // The last folder: its root goes, the record is saved with no folders.
  editing.requestRemove(pets);
  Wait(editing.confirmRemove());
  EXPECT_EQ(editing.rowError(), std::nullopt);
  EXPECT_FALSE(Has(model->config().authorized_roots, pets));
  EXPECT_TRUE(DirectoryPaths(Stored(daemon, libraries, library.id)).empty());
}

TEST(FolderChangesTest, FixedRootsAskForARestartThatCanBeCancelledOrFail) {
  WorkspaceDaemon daemon({.managed_roots = false, .env = {}});
  ASSERT_TRUE(daemon.WaitReady());
  auto model = daemon.AdoptingModel();
  model::LibraryAdminModel libraries;
  const core::AdminLibrary library = daemon.CreateLibrary(libraries, "家里");
  FoldersEditing editing(*model, libraries);
  editing.setLibrary(library);
  const std::vector<std::string> roots_before = model->config().authorized_roots;

  const std::string trips = daemon.Dir("trips");
  Wait(editing.addFolders(std::vector<std::string>{trips}));
  ASSERT_EQ(editing.pendingRestart(), std::vector<std::string>{trips});
  EXPECT_EQ(editing.restartDirectories(), std::vector<std::string>{trips});
  EXPECT_TRUE(Has(model->config().authorized_roots, trips)) << "held while the owner decides";
  EXPECT_FALSE(editing.saving());

  editing.cancelRestart();
  EXPECT_EQ(editing.pendingRestart(), std::nullopt);
  EXPECT_TRUE(editing.restartDirectories().empty());
  EXPECT_EQ(model->config().authorized_roots, roots_before);
  EXPECT_TRUE(DirectoryPaths(Stored(daemon, libraries, library.id)).empty());
  EXPECT_EQ(editing.rowError(), std::nullopt);

  // A restart needs an open administrator session; without one it fails and
  // the roots are taken back.
  Wait(editing.addFolders(std::vector<std::string>{trips}));
  ASSERT_TRUE(editing.pendingRestart().has_value());
  Wait(editing.restartAndSave());
  EXPECT_EQ(editing.pendingRestart(), std::nullopt);
  EXPECT_EQ(editing.rowError(), std::string(kHandOverFailedText));
  EXPECT_FALSE(editing.saving());
  EXPECT_EQ(model->config().authorized_roots, roots_before);
  EXPECT_TRUE(DirectoryPaths(Stored(daemon, libraries, library.id)).empty());
}

TEST(FolderChangesTest, ARefusedLibrarySaveKeepsWhatTheDaemonTookOver) {
  WorkspaceDaemon daemon;
  ASSERT_TRUE(daemon.WaitReady());
  auto model = daemon.AdoptingModel();
  model::LibraryAdminModel libraries;
  // A record the daemon no longer holds: every save of it is refused.
  core::AdminLibrary gone;
  gone.id = "lib_gone";
  gone.name = "旧图库";
  const std::string kept = daemon.Dir("kept");
  gone.directories = std::vector<core::AdminLibraryDir>{{std::nullopt, kept}};
  AddConfigRoots(*model, {kept});
  FoldersEditing editing(*model, libraries);
  editing.setLibrary(gone);
  const std::string refused = core::AdminErrorMessage("not_found");

  // Running: the handed-over root stays with the daemon and the
  // configuration.
  const std::string added = daemon.Dir("added");
  Wait(editing.addFolders(std::vector<std::string>{kept, added}));
  EXPECT_EQ(editing.rowError(), refused);
  EXPECT_FALSE(editing.saving());
  EXPECT_TRUE(Has(model->config().authorized_roots, added));
  EXPECT_TRUE(Has(DaemonRoots(daemon, libraries), added));
  EXPECT_EQ(editing.directoryPaths(), std::vector<std::string>{kept});

  // A removal whose save is refused: the folder stays out of the
  // configuration, the record still lists it.
  editing.requestRemove(kept);
  Wait(editing.confirmRemove());
  EXPECT_EQ(editing.rowError(), refused);
  EXPECT_FALSE(Has(model->config().authorized_roots, kept));
  EXPECT_EQ(editing.directoryPaths(), std::vector<std::string>{kept});

  // Not running: nothing was handed over (the daemon refuses the folder as
  // outside its roots), so the new root is taken back.
  model::CompanionCollaborators c;
  c.config_store = std::make_shared<core::ConfigStore>(core::UserDefaults::Standard());
  model::CompanionAppModel stopped(std::move(c));
  ASSERT_FALSE(stopped.isRunning());
  FoldersEditing offline(stopped, libraries);
  offline.setLibrary(gone);
  const std::string later = daemon.Dir("later");
  Wait(offline.addFolders(std::vector<std::string>{kept, later}));
  EXPECT_EQ(offline.rowError(), core::AdminErrorMessage("dir_outside"));
  EXPECT_FALSE(Has(stopped.config().authorized_roots, later));
  EXPECT_FALSE(Has(DaemonRoots(daemon, libraries), later));
}

TEST(BackupEditingTest, RefusalsThenSavesInsideAndOutsideTheLibrary) {
  WorkspaceDaemon daemon;
  ASSERT_TRUE(daemon.WaitReady());
  auto model = daemon.AdoptingModel();
  model::LibraryAdminModel libraries;
  core::AdminLibrary library = daemon.CreateLibrary(libraries, "家里");
  library.directories = std::vector<core::AdminLibraryDir>{{"照片", daemon.Photos()}};
  ASSERT_EQ(Wait(libraries.save(library, daemon.Port(), true, daemon.DataDir(), false)),
            std::nullopt);
  BackupEditing editing(*model, libraries);
  editing.setLibrary(library);

  const std::vector<std::string> roots_before = model->config().authorized_roots;
  struct Refusal {
    std::string user, inbox, text;
  };
  const std::vector<Refusal> refusals = {
      {"阿明", "", "用户段格式不对：只能用字母、数字和 . _ -，不能用中文"},
      {"a b", daemon.Photos(), "用户段格式不对：只能用字母、数字和 . _ -，不能用中文"},
      {std::string(65, 'a'), daemon.Photos(),
       "用户段格式不对：只能用字母、数字和 . _ -，不能用中文"},
      {"", "  ", "请先选择备份目标目录"},
      {"", "photos/inbox", "备份目标须是绝对路径，请点「选择…」挑一个目录"},
      {"", daemon.Photos() + "/missing", "备份目标目录不存在，请重新选择"},
  };
  for (const Refusal& r : refusals) {
    editing.setUser(r.user);
    editing.setInbox(r.inbox);
    Wait(editing.saveBackupSettings());
    ASSERT_TRUE(editing.feedback().has_value()) << r.text;
    EXPECT_EQ(editing.feedback()->kind, BackupSaveFeedback::Case::kError);
    EXPECT_EQ(editing.feedback()->text, r.text);
    EXPECT_FALSE(editing.isSaving());
  }
  EXPECT_EQ(model->config().authorized_roots, roots_before);
  EXPECT_FALSE(Stored(daemon, libraries, library.id).backup_inbox.has_value());

  // Inside a library folder: nothing to hand over, the folders stay; the
  // switch fills an empty segment with the default.
  const std::string inside = daemon.Dir("photos/inbox");
  editing.setUser("");
  editing.setInbox(inside);
  editing.setEnabled(true);
  EXPECT_EQ(editing.user(), std::string(kDefaultBackupUser));
  EXPECT_FALSE(editing.targetOutsideLibrary());
  Wait(editing.saveBackupSettings());
  ASSERT_TRUE(editing.feedback().has_value());
  EXPECT_EQ(editing.feedback()->kind, BackupSaveFeedback::Case::kSuccess)
      << editing.feedback()->text;
  EXPECT_EQ(editing.feedback()->text,
            BackupSuccessText(true, core::AbbreviatingHomeDirectory(inside, BackupHomeDirectory()),
                              false));
  core::AdminLibrary stored = Stored(daemon, libraries, library.id);
  EXPECT_TRUE(stored.backup_enabled);
  EXPECT_EQ(stored.backup_inbox, inside);
  EXPECT_EQ(stored.backup_user, std::string(kDefaultBackupUser));
  EXPECT_EQ(DirectoryPaths(stored), std::vector<std::string>{daemon.Photos()});
  EXPECT_EQ(model->config().authorized_roots, roots_before);

  // Outside: the folder joins the library and the authorised roots, the
  // switch off is said so.
  const std::string outside = daemon.Dir("backup");
  editing.setEnabled(false);
  editing.setInbox(outside);
  EXPECT_TRUE(editing.targetOutsideLibrary());
  Wait(editing.saveBackupSettings());
  ASSERT_TRUE(editing.feedback().has_value());
  EXPECT_EQ(editing.feedback()->text,
            BackupSuccessText(
                false, core::AbbreviatingHomeDirectory(outside, BackupHomeDirectory()), true));
  stored = Stored(daemon, libraries, library.id);
  EXPECT_FALSE(stored.backup_enabled);
  EXPECT_EQ(DirectoryPaths(stored), (std::vector<std::string>{daemon.Photos(), outside}));
  EXPECT_TRUE(Has(model->config().authorized_roots, outside));
  EXPECT_TRUE(Has(DaemonRoots(daemon, libraries), outside));

  // A target that holds a library folder is not added; the daemon refuses
  // it as the phones' backup target.
  editing.setEnabled(true);
  editing.setInbox(daemon.Dir("."));
  Wait(editing.saveBackupSettings());
  ASSERT_TRUE(editing.feedback().has_value());
  EXPECT_EQ(editing.feedback()->text, "备份目录必须放在这个图库自己的目录里");

  // Without the shell secret a new folder is not handed over and leaves the
  // configuration again.
  const std::string elsewhere = daemon.Dir("elsewhere");
  {
    HiddenShellSecret hidden(daemon);
    editing.setInbox(elsewhere);
    Wait(editing.saveBackupSettings());
  }
  ASSERT_TRUE(editing.feedback().has_value());
  EXPECT_EQ(editing.feedback()->text, std::string(kHandOverFailedText));
  EXPECT_FALSE(Has(model->config().authorized_roots, elsewhere));

  // Another library clears the line and loads its own values.
  core::AdminLibrary second = daemon.CreateLibrary(libraries, "父母家");
  editing.setLibrary(second);
  EXPECT_EQ(editing.feedback(), std::nullopt);
  EXPECT_EQ(editing.inbox(), "");
  EXPECT_FALSE(editing.enabled());
}

TEST(BackupEditingTest, FixedRootsRestartAtOnceAndAFailedRestartTakesTheRootBack) {
  WorkspaceDaemon daemon({.managed_roots = false, .env = {}});
  ASSERT_TRUE(daemon.WaitReady());
  auto model = daemon.AdoptingModel();  // no administrator session: restarts fail
  model::LibraryAdminModel libraries;
  const core::AdminLibrary library = daemon.CreateLibrary(libraries, "家里");
  BackupEditing editing(*model, libraries);
  editing.setLibrary(library);
  const std::vector<std::string> roots_before = model->config().authorized_roots;

  editing.setInbox(daemon.Dir("backup"));
  Wait(editing.saveBackupSettings());
  ASSERT_TRUE(editing.feedback().has_value());
  EXPECT_EQ(editing.feedback()->text, std::string(kRestartFailedText));
  EXPECT_FALSE(editing.isSaving());
  EXPECT_EQ(model->config().authorized_roots, roots_before);
  EXPECT_TRUE(DirectoryPaths(Stored(daemon, libraries, library.id)).empty());
  EXPECT_FALSE(Stored(daemon, libraries, library.id).backup_inbox.has_value());
}

TEST(BackupEditingTest, AStoppedServiceIsRefusedLast) {
  WorkspaceDaemon daemon;  // not adopted: the model does not run a service
  model::CompanionAppModel model(model::CompanionCollaborators{});
  model::LibraryAdminModel libraries;
  BackupEditing editing(model, libraries);
  core::AdminLibrary library;
  library.id = "x";
  editing.setLibrary(library);
  editing.setInbox(daemon.Photos());
  Wait(editing.saveBackupSettings());
  ASSERT_TRUE(editing.feedback().has_value());
  EXPECT_EQ(editing.feedback()->text, "请先点左下角「启动服务」，再保存备份设置");
}

// A Photos library of the stand-in's format with one picture.
std::string MakePhotosLibrary(const std::string& dir) {
  std::filesystem::create_directories(dir + "/r");
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(QColor(200, 120, 40));
  EXPECT_TRUE(image.save(QString::fromStdString(dir + "/r/1.jpg"), "JPEG"));
  std::ofstream(dir + "/assets.jsonl")
      << R"({"localIdentifier":"A1B2-0001/L0/001","mediaType":"image","pixelWidth":64,)"
         R"("pixelHeight":48,"creationDate":1700000000,"modificationDate":1700000000,)"
         R"("isFavorite":false,"resources":[{"type":1,"file":"r/1.jpg"}]})"
      << "\n";
  return dir;
}

// The file-backed access with the owner's answer given by the test.
SystemPhotosAccess FileAccess(const std::string& dir, PhotosAccess answer, int* opened) {
  SystemPhotosAccess access;
  access.current_status = [dir] { return ReadPhotosAccess(dir); };
  access.request_authorization = [dir, answer]() -> QCoro::Task<PhotosAccess> {
    if (ReadPhotosAccess(dir) == PhotosAccess::kNotDetermined) {
      EXPECT_TRUE(WritePhotosAccess(dir, answer).has_value());
    }
    co_return ReadPhotosAccess(dir);
  };
  access.open_privacy_settings = [opened] { ++*opened; };
  return access;
}

TEST(SystemPhotosEditingTest, DeniedThenGrantedAttachImportsAndDetaches) {
  fixtures::ScopedTempDir photos_dir("photos_library");
  const std::string dir = MakePhotosLibrary(photos_dir.File("library"));
  WorkspaceDaemon daemon({.managed_roots = true, .env = {{"KORVALIN_PHOTOS_LIBRARY", dir}}});
  ASSERT_TRUE(daemon.WaitReady());
  auto model = daemon.AdoptingModel();
  model::LibraryAdminModel libraries;
  const core::AdminLibrary library = daemon.CreateLibrary(libraries, "家里");
  int opened = 0;

  {
    SystemPhotosEditing refused(*model, libraries, FileAccess(dir, PhotosAccess::kDenied, &opened));
    refused.setLibrary(library);
    EXPECT_EQ(refused.access(), PhotosAccess::kNotDetermined);
    Wait(refused.attachSource());
    EXPECT_EQ(refused.access(), PhotosAccess::kDenied);
    EXPECT_EQ(refused.sync().row_error, "需要「照片」权限才能接入。可在系统设置里允许后重试。");
    EXPECT_FALSE(refused.saving());
    EXPECT_FALSE(Stored(daemon, libraries, library.id).system_photos_enabled);
    refused.openPrivacySettings();
    EXPECT_EQ(opened, 1);
  }

  // The owner allows access in the settings (the file), then attaches.
  ASSERT_TRUE(WritePhotosAccess(dir, PhotosAccess::kAuthorized).has_value());
  SystemPhotosEditing editing(*model, libraries, FileAccess(dir, PhotosAccess::kDenied, &opened));
  editing.setPollInterval(std::chrono::milliseconds(50));
  editing.setLibrary(library);
  std::vector<std::string> lines;
  QObject::connect(&editing, &SystemPhotosEditing::changed, [&] {
    if (editing.sync().sync_line && (lines.empty() || lines.back() != *editing.sync().sync_line)) {
      lines.push_back(*editing.sync().sync_line);
    }
  });
  Wait(editing.attachSource());
  EXPECT_EQ(editing.sync().row_error, std::nullopt);
  EXPECT_FALSE(editing.sync().syncing);
  EXPECT_FALSE(editing.saving());
  EXPECT_TRUE(editing.attached());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::string(kPhotosSyncingText));
  EXPECT_EQ(editing.sync().sync_line, "已整理 1 张（可在手机设备图库查看）");
  EXPECT_TRUE(Stored(daemon, libraries, library.id).system_photos_enabled);

  // Detaching clears the result line.
  Wait(editing.setSourceEnabled(false));
  EXPECT_EQ(editing.sync().sync_line, std::nullopt);
  EXPECT_FALSE(Stored(daemon, libraries, library.id).system_photos_enabled);

  // Organising a library without the source is refused by the daemon.
  Wait(editing.runSync());
  EXPECT_EQ(editing.sync().row_error, std::string(model::kPhotosOffText));
  EXPECT_FALSE(editing.sync().syncing);
}

}  // namespace
}  // namespace korvalin::companion::workspace
