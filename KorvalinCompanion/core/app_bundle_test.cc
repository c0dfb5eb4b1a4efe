// The application bundle: where a program in it finds the rest, and the
// bundle the build assembles, whose daemon runs.

#include "KorvalinCompanion/core/app_bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "internal/base/process.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

namespace fx = fixtures;

// BundleOfExecutable only takes the text of a path apart, so none of the programs named here has
// to exist.
TEST(AppBundleTest, ProgramsFindTheirBundle) {
  struct Case {
    std::string executable;
    std::string root;
    std::string daemon;
  };
  // The second row shows that the name of the .app folder plays no part. In the last one the
  // program lies in a "MacOS" folder whose parent is "x" and not "Contents", so that folder itself
  // becomes the root.
  const std::vector<Case> cases = {
      {"/Apps/KorvalinCompanion.app/Contents/MacOS/KorvalinCompanion",
       "/Apps/KorvalinCompanion.app", "/Apps/KorvalinCompanion.app/Contents/MacOS/korvalind"},
      {"/Apps/Renamed Copy.app/Contents/MacOS/KorvalinCompanion", "/Apps/Renamed Copy.app",
       "/Apps/Renamed Copy.app/Contents/MacOS/korvalind"},
      // Outside a bundle the program's own folder holds everything.
      {"/opt/korvalin/bin/KorvalinCompanion", "/opt/korvalin/bin", "/opt/korvalin/bin/korvalind"},
      {"/x/MacOS/KorvalinCompanion", "/x/MacOS", "/x/MacOS/korvalind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    const AppBundle bundle = BundleOfExecutable(c.executable);
    EXPECT_EQ(bundle.root, c.root);
    EXPECT_EQ(bundle.DaemonBinary(), c.daemon);
  }
  const AppBundle bundle = BundleOfExecutable("/A.app/Contents/MacOS/KorvalinCompanion");
  EXPECT_EQ(bundle.FrameworksDirectory(), "/A.app/Contents/Frameworks");
  EXPECT_EQ(bundle.ResourcesDirectory(), "/A.app/Contents/Resources");
  EXPECT_EQ(bundle.PhotosKitTool(), "/A.app/Contents/MacOS/korvalind-photoskit");
  EXPECT_EQ(bundle.LaunchctlTool(), "/A.app/Contents/MacOS/korvalin-launchctl");
  // The folder helpers just join strings, while these two look on disk, where "/A.app" is expected
  // to be absent.
  EXPECT_FALSE(bundle.RuntimeLibrary().has_value());
  EXPECT_FALSE(bundle.FaceModelsDirectory().has_value());

  // This test program is in no bundle: its own folder.
  const std::optional<AppBundle> self = MainBundle();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->macos_dir,
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

// Adds the files one at a time to a bundle in a temporary folder. The program itself is never
// written, as its path is all that BundleOfExecutable needs.
TEST(AppBundleTest, FaceModelsCountOnlyAsAPair) {
  korvalin::fixtures::ScopedTempDir root("bundle_models");
  const AppBundle bundle = BundleOfExecutable(root.File("K.app/Contents/MacOS/KorvalinCompanion"));
  const std::string models = bundle.ResourcesDirectory() + "/FaceModels";
  // One letter is enough as content: FaceModelsDirectory tests for regular files and does not open
  // them as models.
  fx::WriteText(models + "/face_detection_yunet_2023mar.onnx", "m");
  EXPECT_FALSE(bundle.FaceModelsDirectory().has_value());
  fx::WriteText(models + "/face_recognition_sface_2021dec.onnx", "m");
  EXPECT_EQ(bundle.FaceModelsDirectory(), models);
  fx::WriteText(bundle.FrameworksDirectory() + "/libonnxruntime.so", "lib");
  EXPECT_EQ(bundle.RuntimeLibrary(), bundle.FrameworksDirectory() + "/libonnxruntime.so");
}

// Depends on the bundle at BundleDir having been assembled before the test runs.
TEST(AppBundleTest, BuiltBundleCarriesTheProgramsAndItsDaemonRuns) {
  const AppBundle bundle =
      BundleOfExecutable(fx::BundleDir() + "/Contents/MacOS/KorvalinCompanion");
  // Compared as paths, so that a doubled slash in BundleDir makes no difference.
  EXPECT_EQ(std::filesystem::path(bundle.root), std::filesystem::path(fx::BundleDir()));
  for (const std::string& program :
       {bundle.DaemonBinary(), bundle.PhotosKitTool(), bundle.LaunchctlTool()}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
  }
  // The runtime is there whenever the set-up fetched it for the build.
  const bool fetched = std::filesystem::exists(std::string(KORVALIN_SOURCE_DIR) +
                                               "/third_party/onnxruntime/libonnxruntime.so");
  // Checked both ways: a fetched library must be in the bundle, and one that was not fetched must
  // not appear there.
  EXPECT_EQ(bundle.RuntimeLibrary().has_value(), fetched);

  base::ProcessOptions version;
  version.argv = {bundle.DaemonBinary(), "version"};
  auto run = base::RunProcess(version);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_FALSE(run->out.empty());

  // So does the launchctl tool beside it.
  base::ProcessOptions help;
  // Without arguments the tool is expected to print its usage to standard error and exit with 64.
  help.argv = {bundle.LaunchctlTool()};
  auto usage = base::RunProcess(help);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->exit_code, 64);
  EXPECT_NE(usage->err.find("bootstrap gui/<uid> <plist>"), std::string::npos) << usage->err;
}

}  // namespace
}  // namespace korvalin::companion::core
