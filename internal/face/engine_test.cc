// The face engine through the real ONNX Runtime, on tiny models made for
// each test. The runtime and the two sessions are loaded once per process
// and their first outcome is kept, so every test needs a process of its
// own: ctest gives each one its own, and a plain run of this binary runs
// only the first and skips the rest.

#include "internal/face/engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/face/face_internal.h"
#include "internal/face/face_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::face {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using fixtures::CellFor;
using fixtures::DetectorSpec;
using fixtures::EmbedderSpec;
using fixtures::TemplateFace;
using fixtures::View;

// Linux lists the files mapped into the process here, so a loaded runtime shows up by its file
// name.
bool RuntimeMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libonnxruntime") != std::string::npos;
}

class EngineTest : public ::testing::Test {
 protected:
  // The flag is static and so outlives each test object. A later test in the same process is
  // skipped before it touches the environment, and its body does not run.
  void SetUp() override {
    static bool used = false;
    if (used) GTEST_SKIP() << "needs a process of its own (run through ctest)";
    used = true;
    ::setenv("ORT_SHARED_LIBRARY", fixtures::ORTLibrary().c_str(), 1);
    ::setenv("KV_FACE_MODELS", models_.Path().c_str(), 1);
  }

  // A null pointer leaves that model out of the directory. The ASSERT ends only this helper, not
  // the test that called it.
  void WriteModels(const DetectorSpec* detector, const EmbedderSpec* embedder) {
    const std::string complaint = fixtures::WriteModels(models_.Path(), detector, embedder);
    ASSERT_EQ(complaint, "");
  }

  // Writes both models; without a second argument the recogniser is the default one.
  void WriteModels(const DetectorSpec& detector, const EmbedderSpec& embedder = {}) {
    WriteModels(&detector, &embedder);
  }

  // Created with the test object, so the directory exists when SetUp puts its path into
  // KV_FACE_MODELS.
  korvalin::fixtures::ScopedTempDir models_{"face_models"};
};

constexpr int kWidth = fixtures::kSceneWidth, kHeight = fixtures::kSceneHeight;

DetectorSpec Scene() { return fixtures::SceneDetector(); }

// Turns the face's pixel box into the fractions a Detection holds. At a width of 320 the tolerance
// is about 0.003 pixels.
void ExpectBox(const Detection& got, const fixtures::Face& face, int width, int height) {
  const internal::Box& b = face.box;
  EXPECT_NEAR(got.x, b.left / width, 1e-5);
  EXPECT_NEAR(got.y, b.top / height, 1e-5);
  EXPECT_NEAR(got.w, (b.right - b.left) / width, 1e-5);
  EXPECT_NEAR(got.h, (b.bottom - b.top) / height, 1e-5);
}

double Length(const std::vector<float>& v) {
  double sum = 0;
  // Widened before multiplying, so that rounding in this sum stays far below the 1e-6 the test
  // allows.
  for (const float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

TEST_F(EngineTest, AvailabilityLooksOnlyAtFiles) {
  const std::string dir = models_.Path();
  const std::string recognizer = dir + "/" + std::string(kRecognizerModelFile);
  const std::string detector = dir + "/" + std::string(kDetectorModelFile);
  struct Case {
    const char* name;
    bool detector, recognizer;
    // What ORT_SHARED_LIBRARY and KV_FACE_MODELS are set to for the row.
    std::optional<std::string> ort, models;  // nullopt: unset
    std::string engine_dir;
    bool onnx, available;
  };
  const std::string lib = fixtures::ORTLibrary();
  // With the recogniser alone, ONNXAvailable holds but the engine is unavailable, as only the
  // engine asks for the detector. In "engine's own directory" the variable points nowhere, so
  // success there proves that the engine's argument comes first.
  const Case kCases[] = {
      {"both models, runtime", true, true, lib, dir, "", true, true},
      {"recogniser only", false, true, lib, dir, "", true, false},
      {"detector only", true, false, lib, dir, "", false, false},
      {"no models variable", true, true, lib, std::nullopt, "", false, false},
      {"blank models variable", true, true, lib, "  ", "", false, false},
      {"engine's own directory", true, true, lib, "/nonexistent", dir, true, true},
      {"runtime unset", true, true, std::nullopt, dir, "", false, false},
      {"runtime blank", true, true, " \t", dir, "", false, false},
      {"runtime missing", true, true, dir + "/libonnxruntime.so", dir, "", false, false},
      {"runtime path padded", true, true, " " + lib + " ", dir, "", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so nothing carries over from the row before.
    std::remove(recognizer.c_str());
    std::remove(detector.c_str());
    // A single letter is no model, so a row can succeed only if nothing tries to open the file.
    // The temporary stream closes at the end of the statement, before the checks look.
    if (c.detector) std::ofstream(detector) << "x";
    if (c.recognizer) std::ofstream(recognizer) << "x";
    c.ort ? ::setenv("ORT_SHARED_LIBRARY", c.ort->c_str(), 1) : ::unsetenv("ORT_SHARED_LIBRARY");
    c.models ? ::setenv("KV_FACE_MODELS", c.models->c_str(), 1) : ::unsetenv("KV_FACE_MODELS");

    const YuNetSFaceEngine engine(c.engine_dir);
    std::shared_ptr<const Engine> from_env = NewEngineFromEnv();

    EXPECT_EQ(ONNXAvailable(c.engine_dir), c.onnx);
    EXPECT_EQ(engine.Available(), c.available);
    EXPECT_EQ(engine.ModelVersion(), "yunet_sface_v1");
    // NewEngineFromEnv knows only the variable, so rows that give the engine a directory of its
    // own say nothing about it.
    if (c.engine_dir.empty()) {
      EXPECT_EQ(from_env->Available(), c.available);
      EXPECT_EQ(from_env->ModelVersion(), c.available ? "yunet_sface_v1" : "");
      EXPECT_EQ(dynamic_cast<const NoopEngine*>(from_env.get()) != nullptr, !c.available);
    }
  }
  // Deciding never loaded the runtime.
  EXPECT_FALSE(RuntimeMapped());
}

TEST_F(EngineTest, NoopEngineFindsNothing) {
  // An ordinary picture with pixels, so the empty answer is the engine's doing and not that of an
  // empty input.
  const thumbnails::Image image = fixtures::SolidImage(10, 10, 1, 2, 3);
  const NoopEngine engine;

  auto got = engine.Analyze(View(image));

  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_FALSE(engine.Available());
  EXPECT_EQ(engine.ModelVersion(), "");
}

TEST_F(EngineTest, AnalyzeWithTinyModels) {
  WriteModels(Scene());
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);
  std::shared_ptr<const Engine> engine = NewEngineFromEnv();
  // The diagnostics are not part of Engine, so a second object of the concrete class is needed;
  // both use the same sessions.
  const YuNetSFaceEngine probe;
  ASSERT_TRUE(engine->Available());

  auto scores = probe.DebugDetectScores(View(image));
  auto reasons = probe.DebugRejectReasons(View(image));
  auto faces = engine->Analyze(View(image));

  ASSERT_TRUE(scores.has_value()) << scores.error().Message();
  // Highest first, the order in which suppression leaves the candidates.
  EXPECT_THAT(*scores,
              ElementsAre(FloatNear(0.99f, 1e-6), FloatNear(0.97f, 1e-6), FloatNear(0.95f, 1e-6),
                          FloatNear(0.93f, 1e-6), FloatNear(0.91f, 1e-6)));
  ASSERT_TRUE(reasons.has_value()) << reasons.error().Message();
  // Matches the scores by position: 0.97 is too small, 0.93 has implausible landmarks and 0.91
  // reaches outside the image. That leaves 0.99 and 0.95, the two faces checked below.
  EXPECT_THAT(*reasons, ElementsAre("", "size/area/quality", "", "landmarks", "oob"));
  ASSERT_TRUE(faces.has_value()) << faces.error().Message();
  ASSERT_EQ(faces->size(), 2u);
  ExpectBox((*faces)[0], fixtures::kSceneFaceA, kWidth, kHeight);
  ExpectBox((*faces)[1], fixtures::kSceneFaceB, kWidth, kHeight);
  // 7680 of 76800 pixels is a share of 0.1, and four times that is the quality.
  EXPECT_NEAR((*faces)[0].quality, 0.4f, 1e-5);  // 80 x 96 of 320 x 240
  EXPECT_NEAR((*faces)[1].quality, 4.0f * 64 * 80 / (kWidth * kHeight), 1e-5);
  for (const Detection& face : *faces) {
    // The tiny recogniser answers the crop's first 128 red values: all the
    // picture's grey, so every value is 1/sqrt(128) after scaling.
    ASSERT_EQ(face.embedding.size(), 128u);
    EXPECT_NEAR(Length(face.embedding), 1, 1e-6);
    // About 0.0884 each: 128 equal values have a length of 1 only at that size.
    EXPECT_THAT(face.embedding, Each(FloatNear(1 / std::sqrt(128.0f), 1e-3)));
  }

  // The sessions stay: a second analysis gives the same faces.
  auto again = engine->Analyze(View(image));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  // Compared exactly, as the same crop through the same session should give the same floats.
  EXPECT_EQ((*again)[1].embedding, (*faces)[1].embedding);
  EXPECT_TRUE(RuntimeMapped());
}

TEST_F(EngineTest, CropPastTheImageEmbedsAsZeros) {
  // A small face right at the top whose aligned crop starts 20 pixels above
  // the picture: the crop's first rows, all the tiny recogniser reads, are
  // transparent black, and a zero embedding is kept as it is.
  fixtures::Face face = TemplateFace({95, 0, 135, 48});
  // Replaces only the landmarks. The box still begins at the top edge and passes the bounds check,
  // while the crop, which follows the landmarks, reaches past it.
  face.kps = fixtures::TemplateLandmarks(0.5, 100, -20);
  WriteModels({.cells = {CellFor(face, kWidth, kHeight)}});
  // Bright all over, so a zero in the embedding can only come from outside the picture.
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 200, 200, 200);

  auto faces = YuNetSFaceEngine().Analyze(View(image));

  ASSERT_TRUE(faces.has_value()) << faces.error().Message();
  ASSERT_EQ(faces->size(), 1u);
  // Still 128 values: normalising leaves a vector whose squares add up to 0 untouched instead of
  // dividing by its length.
  EXPECT_THAT((*faces)[0].embedding, ElementsAreArray(std::vector<float>(128, 0.0f)));
}

TEST_F(EngineTest, RecognizerFailureOnTheSecondFaceDropsAll) {
  // Dark left half, bright right half; the recogniser fails on any crop
  // brighter than 200, which only the second face's is.
  thumbnails::Image image = fixtures::SolidImage(640, 320, 100, 100, 100);
  // Writes three bytes per pixel, so the colour changes and the alpha stays as it was.
  for (int y = 0; y < 320; ++y) {
    for (int x = 320; x < 640; ++x) std::fill_n(image.Row(y) + 4 * x, 3, 250);
  }
  // Each box lies well inside its own half, and the higher score puts the dark face first. It is
  // therefore embedded successfully before the bright one fails.
  const fixtures::Face dark = TemplateFace({60, 100, 140, 200}, 0.99f);
  const fixtures::Face bright = TemplateFace({420, 100, 500, 200}, 0.95f);
  EmbedderSpec embedder{.fail_above = 200};
  WriteModels({.cells = {CellFor(dark, 640, 320), CellFor(bright, 640, 320)}}, embedder);
  const YuNetSFaceEngine engine;

  auto reasons = engine.DebugRejectReasons(View(image));
  auto faces = engine.Analyze(View(image));

  ASSERT_TRUE(reasons.has_value()) << reasons.error().Message();
  // Both faces pass screening, so the failure below can only come from embedding.
  EXPECT_THAT(*reasons, ElementsAre("", ""));
  ASSERT_FALSE(faces.has_value());
  // The failing recogniser answers with one value too many, which the length check in EmbedCrop
  // turns into the error. The dark face, already accepted, is not returned either.
  EXPECT_EQ(faces.error().Message(), "face: embedding 长度 129");
}

TEST_F(EngineTest, DetectorOutputOfWrongLengthFailsTheImage) {
  DetectorSpec spec = Scene();
  // One value more than the 4 * 6400 = 25600 that stride 8 needs.
  spec.extra = {{"bbox_8", 1}};
  WriteModels(spec);
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);
  const YuNetSFaceEngine engine;

  auto faces = engine.Analyze(View(image));
  auto scores = engine.DebugDetectScores(View(image));

  ASSERT_FALSE(faces.has_value());
  EXPECT_EQ(faces.error().Message(), "face: invalid yunet output for stride 8");
  ASSERT_FALSE(scores.has_value());
  // Both methods go through the same detection step, so the diagnostic reports the same error as
  // the analysis.
  EXPECT_EQ(scores.error().Message(), "face: invalid yunet output for stride 8");
}

TEST_F(EngineTest, DetectorOutputNotFloat) {
  DetectorSpec spec = Scene();
  // Only this output changes its element type, and the error has to name it.
  spec.doubles = {"cls_16"};
  WriteModels(spec);
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);

  auto faces = YuNetSFaceEngine().Analyze(View(image));

  ASSERT_FALSE(faces.has_value());
  EXPECT_EQ(faces.error().Message(), "face: yunet output cls_16 is not float32");
}

TEST_F(EngineTest, RecognizerOutputNotFloat) {
  // The detector is intact and finds faces, so the recogniser really runs and its output type is
  // what fails.
  WriteModels(Scene(), {.as_double = true});
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);

  auto faces = YuNetSFaceEngine().Analyze(View(image));

  ASSERT_FALSE(faces.has_value());
  EXPECT_EQ(faces.error().Message(), "face: 输出不是 float32 tensor");
}

TEST_F(EngineTest, MissingDetectorModelIsRemembered) {
  const EmbedderSpec embedder;
  // The recogniser is there, so ONNXAvailable holds and the detector alone makes the engine
  // unavailable.
  WriteModels(nullptr, &embedder);
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);
  const YuNetSFaceEngine engine;
  const std::string path = models_.Path() + "/face_detection_yunet_2023mar.onnx";
  // The outer message comes first and the system error it wraps follows after the colon.
  const std::string want =
      "face: 找不到 " + path + ": stat " + path + ": no such file or directory";

  const bool available = engine.Available();
  // Stops at the availability check and loads nothing. The first attempt to open the detector is
  // thus the next call, and its failure is the one that stays.
  auto analyzed = engine.Analyze(View(image));
  auto scores = engine.DebugDetectScores(View(image));
  WriteModels(Scene());
  auto later = engine.DebugRejectReasons(View(image));

  EXPECT_FALSE(available);
  ASSERT_FALSE(analyzed.has_value());
  EXPECT_EQ(analyzed.error().Message(), "face: engine not available");
  ASSERT_FALSE(scores.has_value());
  EXPECT_EQ(scores.error().Message(), want);
  // The model appeared, but the first failure stands until restart.
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), want);
}

TEST_F(EngineTest, ModelsDirectoryUnset) {
  ::unsetenv("KV_FACE_MODELS");
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);

  // A diagnostic method, because Analyze would stop at "engine not available" and hide the cause.
  // The runtime is loaded before the directory is looked at, so this message also shows that
  // loading it worked.
  auto scores = YuNetSFaceEngine().DebugDetectScores(View(image));

  ASSERT_FALSE(scores.has_value());
  EXPECT_EQ(scores.error().Message(), "face: KV_FACE_MODELS 未设置");
}

TEST_F(EngineTest, RuntimeUnsetIsRemembered) {
  ::unsetenv("ORT_SHARED_LIBRARY");
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);

  auto first = InitORT("");
  // A valid path this time, but the outcome of the first call is what comes back.
  auto second = InitORT(fixtures::ORTLibrary());
  auto scores = YuNetSFaceEngine().DebugDetectScores(View(image));

  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "face: ORT_SHARED_LIBRARY 未设置");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "face: ORT_SHARED_LIBRARY 未设置");
  ASSERT_FALSE(scores.has_value());
  // KV_FACE_MODELS is still set, and opening the model meets the remembered runtime failure before
  // it gets to the directory.
  EXPECT_EQ(scores.error().Message(), "face: ORT_SHARED_LIBRARY 未设置");
  EXPECT_FALSE(RuntimeMapped());
}

TEST_F(EngineTest, RuntimeMissing) {
  const std::string path = models_.Path() + "/libonnxruntime.so";

  // SetUp has pointed ORT_SHARED_LIBRARY at a real library, so the failure shows that the argument
  // takes precedence.
  auto got = InitORT(path);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "face: onnxruntime 库不可用: stat " + path + ": no such file or directory");
  // The system's cause can still be recognised through the message wrapped around it.
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
}

TEST_F(EngineTest, RuntimeNotALibrary) {
  const std::string path = models_.Path() + "/libonnxruntime.so";
  // The file exists, so the lookup succeeds and the failure comes from loading it.
  std::ofstream(path) << "not a shared library\n";

  auto got = InitORT(path);

  ASSERT_FALSE(got.has_value());
  // Only the prefix is fixed; the rest is the system loader's own wording.
  EXPECT_THAT(got.error().Message(), StartsWith("load onnxruntime: "));
  // The bad file has the name RuntimeMapped searches for, so it would be noticed if it had stayed
  // mapped.
  EXPECT_FALSE(RuntimeMapped());
}

TEST_F(EngineTest, FirstModelsDirectoryWins) {
  WriteModels(Scene());
  korvalin::fixtures::ScopedTempDir other("face_models_other");
  // A detector without cells finds no faces, so the second call would return an empty list if it
  // used the other directory.
  const DetectorSpec nothing;
  const EmbedderSpec embedder;
  ASSERT_EQ(fixtures::WriteModels(other.Path(), &nothing, &embedder), "");
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);

  auto first = YuNetSFaceEngine(models_.Path()).DebugDetectScores(View(image));
  auto second = YuNetSFaceEngine(other.Path()).DebugDetectScores(View(image));

  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(first->size(), 5u);
  // Five scores again: the session opened from the first directory answered both calls.
  EXPECT_EQ(*second, *first);
}

TEST_F(EngineTest, ConcurrentFirstUse) {
  WriteModels(Scene());
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);
  const YuNetSFaceEngine engine;
  // Starts as eight successes with empty lists, so the size check below also proves that each
  // thread stored its result.
  std::vector<base::Result<std::vector<Detection>>> results(8, std::vector<Detection>{});

  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Each thread writes to its own element and the vector is not resized, so no lock is needed
    // and the references stay valid.
    threads.emplace_back([&] { result = engine.Analyze(View(image)); });
  }
  // All threads have to finish before their results are read.
  for (std::thread& t : threads) t.join();

  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ(result->front().embedding, results.front()->front().embedding);
  }
}

TEST_F(EngineTest, EmptyAndFacelessImages) {
  DetectorSpec spec = Scene();
  // With cls at 0.8 the score is at most sqrt(0.8), about 0.894, even for an obj of 1.
  for (fixtures::Cell& cell : spec.cells) cell.cls = 0.8f;  // scores below 0.9
  WriteModels(spec);
  const thumbnails::Image image = fixtures::SolidImage(kWidth, kHeight, 128, 128, 128);
  ImageView empty = View(image);
  // Only the width is cleared; the height and the pixel pointer stay valid.
  empty.width = 0;
  const YuNetSFaceEngine engine;

  auto faceless = engine.Analyze(View(image));
  auto faceless_scores = engine.DebugDetectScores(View(image));
  auto empty_faces = engine.Analyze(empty);
  auto empty_reasons = engine.DebugRejectReasons(empty);

  ASSERT_TRUE(faceless.has_value()) << faceless.error().Message();
  EXPECT_THAT(*faceless, IsEmpty());
  ASSERT_TRUE(faceless_scores.has_value());
  EXPECT_THAT(*faceless_scores, IsEmpty());
  // An empty image counts as a success without faces, not as an error.
  ASSERT_TRUE(empty_faces.has_value());
  EXPECT_THAT(*empty_faces, IsEmpty());
  ASSERT_TRUE(empty_reasons.has_value());
  EXPECT_THAT(*empty_reasons, IsEmpty());
}

}  // namespace
}  // namespace korvalin::face
