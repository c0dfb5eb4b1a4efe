// Black-box tests of `korvalind face-probe`: usage and unavailable engine,
// and what it prints for pictures made by ImageMagick, run through tiny
// face models made for the test and the real ONNX Runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"
#include "internal/face/face_testing.h"

namespace korvalin::cli {
namespace {

using blackbox::Outcome;
using blackbox::RunKorvalind;
using blackbox::RunTool;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the probe command from outside: what it prints, on which stream, and with which exit
// status. The expected texts are constants compared mostly in full, so a change of wording or
// number format in the command has to be repeated here. The fixture makes working models before
// each test, and the tests then withhold, replace or redirect them through flags and environment.
// Bad usage gives 2 and an unavailable engine 1, while pictures that fail one by one leave the
// status at 0.
constexpr std::string_view kUsage = "用法: korvalind face-probe [--models dir] <img.jpg>...\n";
// One text serves for a missing runtime, missing models and an incomplete model directory, so the
// cases below differ in cause but not in output.
constexpr std::string_view kUnavailable =
    "人脸引擎不可用（检查 KV_FACE_MODELS / ORT / face_detection_yunet_2023mar.onnx）\n";

// The probe's lines for the face scene.
constexpr std::string_view kSceneLines =
    "  raw[0] score=0.990 → ok\n"
    "  raw[1] score=0.970 → size/area/quality\n"
    "  raw[2] score=0.950 → ok\n"
    "  raw[3] score=0.930 → landmarks\n"
    "  raw[4] score=0.910 → oob\n"
    "  accept[0] q=0.400 box=(0.125,0.167,0.250,0.400)\n"
    "  accept[1] q=0.267 box=(0.625,0.250,0.200,0.333)\n";

class FaceProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    face::fixtures::DetectorSpec detector = face::fixtures::SceneDetector();
    face::fixtures::EmbedderSpec embedder;
    ASSERT_EQ(face::fixtures::WriteModels(models_.Path(), &detector, &embedder), "");
  }

  // A one-colour picture of the scene's size.
  std::string Picture(const std::string& name, const std::string& colour) {
    // The full path is returned because it serves both as an argument and as the prefix of
    // expected error lines.
    const std::string path = dir_.File(name);
    RunTool({"convert", "-size", "320x240", "xc:" + colour, path});
    return path;
  }

  // Kept apart from Models() so that a test can leave out either half of the engine.
  std::string Runtime() const { return "ORT_SHARED_LIBRARY=" + face::fixtures::ORTLibrary(); }
  std::string Models() const { return "KV_FACE_MODELS=" + models_.Path(); }

  // Models and pictures live in separate directories, which lets a test use the picture directory
  // as an incomplete model directory.
  korvalin::fixtures::ScopedTempDir models_{"probe_models"};
  korvalin::fixtures::ScopedTempDir dir_{"probe_images"};
};

TEST_F(FaceProbeTest, UsageAndUnavailableEngine) {
  const std::string recognizer_only = dir_.Path();
  // Only the recogniser is copied, so this directory lacks the detector. This overload throws if
  // the copy fails, which fails the test at once.
  std::filesystem::copy_file(models_.File(std::string(face::kRecognizerModelFile)),
                             dir_.File(std::string(face::kRecognizerModelFile)));
  const std::string picture = Picture("a.png", "gray50");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string_view err;
  };
  // The first two cases show that a missing path is reported as usage whether or not the engine
  // works. In the recogniser-only case the environment names a complete model directory, so the
  // failure also proves that --models wins over KV_FACE_MODELS. The last case names a library that
  // was never created in dir_.
  const Case kCases[] = {
      {"no path, no engine", {"face-probe"}, {}, 2, kUsage},
      {"no path with a working engine", {"face-probe"}, {Runtime(), Models()}, 2, kUsage},
      {"flags only", {"face-probe", "--models", models_.Path()}, {Runtime()}, 2, kUsage},
      {"no models anywhere", {"face-probe", picture}, {Runtime()}, 1, kUnavailable},
      {"no runtime", {"face-probe", picture}, {Models()}, 1, kUnavailable},
      {"recogniser only",
       {"face-probe", "--models", recognizer_only, picture},
       {Runtime(), Models()},
       1,
       kUnavailable},
      {"runtime path missing",
       {"face-probe", picture},
       {"ORT_SHARED_LIBRARY=" + dir_.File("libonnxruntime.so"), Models()},
       1,
       kUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Outcome got = RunKorvalind(c.args, c.env);

    EXPECT_EQ(got.status, c.status);
    // Compared in full, so any extra warning on the error stream fails the case.
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(FaceProbeTest, FlagErrorsAndHelp) {
  // A prefix such as --model is not taken for --models; flag names must match exactly.
  Outcome bad = RunKorvalind({"face-probe", "--model", "x", "a.png"});
  Outcome help = RunKorvalind({"face-probe", "-h"});

  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -model\nUsage of face-probe:\n"));
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith("Usage of face-probe:\n"));
  EXPECT_THAT(help.err, HasSubstr("人脸模型目录"));
}

TEST_F(FaceProbeTest, PrintsRawAndAcceptedDetections) {
  const std::string faces = Picture("faces.png", "gray50");
  const std::string black = Picture("black.jpg", "black");
  const std::string missing = dir_.File("missing.jpg");
  const std::string text = dir_.File("notes.jpg");
  std::ofstream(text) << "not a picture\n";

  // The models come from KV_FACE_MODELS (the flag's default) here and from
  // --models below.
  Outcome got = RunKorvalind({"face-probe", missing, faces, text, black}, {Runtime(), Models()});
  // KV_FACE_MODELS is left out here, so the models can only come from the flag.
  Outcome flag = RunKorvalind({"face-probe", "--models", models_.Path(), faces}, {Runtime()});

  EXPECT_EQ(got.status, 0) << got.err;
  // Pictures appear in argument order, by file name only, and the two unreadable paths leave no
  // trace on this stream. In the scene, raw[0] and raw[2] are marked ok, which gives accepted=2
  // out of raw=5. The black picture is readable and still gets its line, with zeros.
  EXPECT_EQ(got.out, "faces.png  raw=5  accepted=2\n" + std::string(kSceneLines) +
                         "black.jpg  raw=0  accepted=0\n");
  const std::vector<std::string> errors = blackbox::Lines(got.err);
  // Stops the test on a wrong count, because the lines are indexed next.
  ASSERT_EQ(errors.size(), 2u) << got.err;
  EXPECT_EQ(errors[0], missing + ": open " + missing + ": no such file or directory");
  EXPECT_THAT(errors[1], StartsWith(text + ": decode "));
  EXPECT_EQ(flag.status, 0) << flag.err;
  EXPECT_EQ(flag.out, "faces.png  raw=5  accepted=2\n" + std::string(kSceneLines));
}

TEST_F(FaceProbeTest, EveryPathFailingStillExitsZero) {
  // Neither file is created, so both paths fail to open.
  Outcome got =
      RunKorvalind({"face-probe", dir_.File("a.jpg"), dir_.File("b.jpg")}, {Runtime(), Models()});

  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(blackbox::Lines(got.err).size(), 2u);
}

TEST_F(FaceProbeTest, EngineFailurePrintsOneLineAndGoesOn) {
  // A detector whose stride-8 box output has one value too many fails
  // every image at detection.
  face::fixtures::DetectorSpec detector = face::fixtures::SceneDetector();
  detector.extra = {{"bbox_8", 1}};
  // SetUp has already written both models, so only a detector is passed here.
  ASSERT_EQ(face::fixtures::WriteModels(models_.Path(), &detector, nullptr), "");
  const std::string a = Picture("a.png", "gray50");
  const std::string b = Picture("b.png", "white");

  Outcome got = RunKorvalind({"face-probe", a, b}, {Runtime(), Models()});

  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  // The second line shows that the loop carried on after the first picture failed.
  EXPECT_EQ(got.err, a + ": detect face: invalid yunet output for stride 8\n" + b +
                         ": detect face: invalid yunet output for stride 8\n");
}

}  // namespace
}  // namespace korvalin::cli
