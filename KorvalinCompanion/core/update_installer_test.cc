#include "KorvalinCompanion/core/update_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "KorvalinCompanion/core/update_fixtures.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

namespace fs = std::filesystem;

const auto* const kTemporaryFolder =
    ::testing::AddGlobalTestEnvironment(new fixtures::TemporaryFolderEnvironment);
using fixtures::ReadText;
using fixtures::WriteText;
using namespace std::chrono_literals;

// Waits for the child `pid` to end; its exit status, or -1 after a minute.
int WaitExit(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

// A bundle whose companion program records where it ran from.
void MakeBundle(const std::string& bundle, const std::string& version, const std::string& marker) {
  WriteText(bundle + "/Contents/Info.plist", version);
  WriteText(
      bundle + "/Contents/MacOS/KorvalinCompanion",
      "#!/bin/bash\nprintf '%s\\n' \"$0\" >\"$(dirname \"$0\")/../../../../" + marker + "\"\n",
      0755);
}

// The folders the tests place bundles in: names with blanks, quotes and a
// dollar sign, to show that no path is ever read as script text.
constexpr char kAwkwardFolder[] = "Apps 'of' \"the\" $HOME; owner";

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = dir_.File(kAwkwardFolder);
    destination_ = apps_ + "/Korvalin.app";
    source_ = dir_.File("unpacked $(touch pwned)/New Name.app");
    status_ = dir_.File("status.txt");
    MakeBundle(destination_, "old", "started");
    MakeBundle(source_, "new", "started");
    // The running companion the installer waits for.
    companion_ = fork();
    if (companion_ == 0) {
      ::pause();
      _exit(0);
    }
  }
  void TearDown() override {
    if (companion_ > 0) {
      ::kill(companion_, SIGKILL);
      ::waitpid(companion_, nullptr, 0);
    }
  }
  void QuitCompanion() {
    ::kill(companion_, SIGTERM);
    ::waitpid(companion_, nullptr, 0);
    companion_ = -1;
  }

  korvalin::fixtures::ScopedTempDir dir_;
  std::string apps_, destination_, source_, status_;
  pid_t companion_ = -1;
};

TEST_F(InstallerTest, WaitsForTheCompanionThenSwapsAndOpensTheNewBundle) {
  ASSERT_TRUE(WriteStatusLine(status_, kStatusStopping).has_value());
  // A stale staging copy of an earlier attempt is removed before the copy.
  auto installer = LaunchInstaller(destination_, source_, status_, companion_);
  ASSERT_TRUE(installer.has_value()) << installer.error().Message();
  WriteText(apps_ + "/.korvalin-update-" + std::to_string(*installer) + ".app/stale", "x");

  // Nothing is touched while the companion runs.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ReadText(destination_ + "/Contents/Info.plist"), "old");
  EXPECT_EQ(ReadText(status_), std::string(kStatusStopping) + "\n");

  QuitCompanion();
  EXPECT_EQ(WaitExit(*installer), 0);
  EXPECT_EQ(ReadText(status_), "done\n");
  EXPECT_EQ(ReadText(destination_ + "/Contents/Info.plist"), "new");
  // Nothing is left beside the bundle: no staging copy, no old copy.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Korvalin.app"});
  ASSERT_TRUE(WaitForFile(dir_.File("started")));
  EXPECT_EQ(ReadText(dir_.File("started")), destination_ + "/Contents/MacOS/KorvalinCompanion\n");
  EXPECT_FALSE(fs::exists(dir_.File("pwned")));
  EXPECT_FALSE(fs::exists(dir_.File("unpacked $(touch pwned)/pwned")));
}

TEST_F(InstallerTest, AFailedCopyLeavesTheOldBundleAndSaysSo) {
  fs::remove_all(source_);
  auto installer = LaunchInstaller(destination_, source_, status_, companion_);
  ASSERT_TRUE(installer.has_value());
  QuitCompanion();
  EXPECT_NE(WaitExit(*installer), 0);
  EXPECT_EQ(ReadText(destination_ + "/Contents/Info.plist"), "old");
  EXPECT_EQ(ReadText(status_), std::string(kStatusFailed) + "\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Korvalin.app"});
  EXPECT_FALSE(fs::exists(dir_.File("started")));
}

TEST_F(InstallerTest, AStartFailureIsReported) {
  auto missing = SpawnDetached({dir_.File("no-such-program")});
  EXPECT_FALSE(missing.has_value());
}

TEST(ProgressWindowTest, ShowsTheStatusFileAndClosesOnDone) {
  korvalin::fixtures::ScopedTempDir dir;
  const std::string status = dir.File("status.txt");
  EXPECT_EQ(ReadProgressStep(status), kStatusStopping);
  WriteText(status, std::string(kStatusReplacing) + "\n");
  EXPECT_EQ(ReadProgressStep(status), kStatusReplacing);
  WriteText(status, "done");
  EXPECT_EQ(ReadProgressStep(status), "done");

  // The real window, on Qt's off-screen platform: it keeps running while the
  // installer works and ends once "done" is written.
  WriteText(status, std::string(kStatusReplacing) + "\n");
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") +
                              "/KorvalinCompanion/update_progress/korvalin-update-progress";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto window = SpawnDetached({program, status});
  ::unsetenv("QT_QPA_PLATFORM");
  ASSERT_TRUE(window.has_value()) << window.error().Message();
  std::this_thread::sleep_for(700ms);
  int wstatus = 0;
  EXPECT_EQ(::waitpid(*window, &wstatus, WNOHANG), 0) << "the window closed before done";
  ASSERT_TRUE(WriteStatusLine(status, kStatusDone).has_value());
  EXPECT_EQ(WaitExit(*window), 0);
}

}  // namespace
}  // namespace korvalin::companion::core
