/*
 * Turns one decoded image into a list of accepted faces: candidates come from the detector, Screen
 * drops the unsuitable ones and cuts an aligned crop from the others, and EmbedCrop turns each
 * crop into an embedding. Both model sessions are function-local statics shared by the whole
 * process, so engines with different directories still use the same pair. Availability is judged
 * from files alone and loads nothing; Analyze asks for it first, while the diagnostic methods go
 * straight to detection and so report the loading error itself. Analyze and DebugRejectReasons
 * both rely on Screen, which keeps their verdicts the same.
 */
#include "internal/face/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/face/face_internal.h"
#include "internal/face/ort.h"

namespace korvalin::face {

namespace {

// An unset variable reads as "", the same as an empty one; a std::string must not be built from a
// null pointer.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Only an empty string falls back to the variable. A directory of blanks counts as given and is
// turned down later, by ONNXAvailable.
std::string ModelsDirOrEnv(const std::string& models_dir) {
  return models_dir.empty() ? Getenv("KV_FACE_MODELS") : models_dir;
}

// True for whatever stat can reach, a directory included; it says nothing about the content.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::unique_ptr<ort::Session>> OpenModel(const std::string& models_dir,
                                                      std::string_view file) {
  // The runtime comes before the directory and the model, so when several are missing, the
  // runtime's error is the one reported.
  TRY(InitORT(""));
  const std::string dir = ModelsDirOrEnv(models_dir);
  if (dir.empty()) return base::Fail("face: KV_FACE_MODELS 未设置");
  const std::string path = base::PathJoin(dir, file);
  struct stat st;
  // Looked up before the session is created, so that a missing model is reported with its path and
  // the system's own error as the cause.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::Wrap(base::Error::Os("stat", path, errno),
                                             fmt::format("face: 找不到 {}", path)));
  }
  const ort::Runtime* runtime = TRY(ort::Load(""));
  return ort::Session::Create(runtime, path);
}

}  // namespace

namespace internal {

// The language runs the initialiser of a static once, even when several threads arrive together;
// the others wait for it. Success or error, the stored result answers each later call, whose
// `models_dir` is then not looked at.
base::Result<const ort::Session*> LoadDetectorSession(const std::string& models_dir) {
  // Never destroyed, like the runtime it belongs to.
  static const auto* session =
      new base::Result<std::unique_ptr<ort::Session>>(OpenModel(models_dir, kDetectorModelFile));
  // `*session` is the stored Result, so this asks whether opening succeeded and not whether a
  // pointer is null.
  if (!*session) return std::unexpected(session->error());
  return (*session)->get();
}

// Has a static of its own, so the recogniser is opened, or fails, independently of the detector.
base::Result<const ort::Session*> LoadEmbedSession(const std::string& models_dir) {
  // Never destroyed, like the runtime it belongs to.
  static const auto* session =
      new base::Result<std::unique_ptr<ort::Session>>(OpenModel(models_dir, kRecognizerModelFile));
  if (!*session) return std::unexpected(session->error());
  return (*session)->get();
}

float AreaQuality(double area_share) {
  // Written as a negation so that NaN, too, gives 0. Above that a share of 0.1 gives 0.4, and from
  // a quarter of the image upwards the quality is 1.
  if (!(area_share > 0)) return 0;
  if (4 * area_share >= 1) return 1;
  return static_cast<float>(4 * area_share);
}

// The first rule that fails gives the reason, so the order of the checks is part of the result.
// Alignment comes last, as only it has to produce the crop.
Screened Screen(const ImageView& image, const DetectedFace& face) {
  constexpr double kMinSide = 32;
  constexpr double kMinAreaShare = 0.003;
  constexpr float kMinQuality = 0.02f;
  constexpr double kSlack = 0.001;  // how far a box may reach past an edge

  const double width = image.width, height = image.height;
  const Box& box = face.box;
  const double bw = box.right - box.left;
  const double bh = box.bottom - box.top;
  // Compares rounded sides: 31.5 counts as 32 and passes, 31.4 does not.
  if (std::round(bw) < kMinSide || std::round(bh) < kMinSide) return {kRejectSize};
  const double area_share = bw * bh / (width * height);
  if (area_share < kMinAreaShare) return {kRejectSize};
  const float quality = AreaQuality(area_share);
  // A quality of 0.02 is an area share of 0.005, the tighter of the two area limits: in a 4000 x
  // 3000 image a box needs 60000 pixels.
  if (quality < kMinQuality) return {kRejectSize};

  const double x = box.left / width, y = box.top / height;
  const double w = bw / width, h = bh / height;
  // The slack is a share of the side, one pixel at a width of 1000. Accepted boxes are not
  // clamped, so a stored x may be slightly negative.
  if (w <= 0 || h <= 0 || x < -kSlack || y < -kSlack || x + w > 1 + kSlack || y + h > 1 + kSlack) {
    return {kRejectBounds};
  }
  if (!LandmarksPlausible(face.kps, box)) return {kRejectLandmarks};
  std::optional<Crop> crop = AlignFace(image, kCropSide, face.kps);
  if (!crop) return {kRejectAlign};

  // The reason stays empty, which is how callers recognise a face that passed. The embedding is
  // left for Analyze to fill.
  Screened screened;
  screened.detection.x = static_cast<float>(x);
  screened.detection.y = static_cast<float>(y);
  screened.detection.w = static_cast<float>(w);
  screened.detection.h = static_cast<float>(h);
  screened.detection.quality = quality;
  screened.crop = std::move(*crop);
  return screened;
}

}  // namespace internal

base::Result<std::vector<Detection>> NoopEngine::Analyze(const ImageView&) const {
  return std::vector<Detection>{};
}

bool YuNetSFaceEngine::Available() const {
  if (!ONNXAvailable(models_dir_)) return false;
  const std::string dir = ModelsDirOrEnv(models_dir_);
  return !dir.empty() && Exists(base::PathJoin(dir, kDetectorModelFile));
}

base::Result<std::vector<Detection>> YuNetSFaceEngine::Analyze(const ImageView& image) const {
  if (!Available()) return base::Fail("face: engine not available");
  const std::vector<internal::DetectedFace> candidates = TRY(internal::Detect(models_dir_, image));
  std::vector<Detection> accepted;
  // Screen divides by the width and the height, so neither may be zero beyond this point.
  if (candidates.empty() || image.width <= 0 || image.height <= 0) return accepted;
  for (const internal::DetectedFace& candidate : candidates) {
    internal::Screened screened = internal::Screen(image, candidate);
    if (!screened.reason.empty()) continue;
    // One face that cannot be embedded fails the whole image, so the
    // catalog never holds a partial set of an image's faces.
    screened.detection.embedding = TRY(internal::EmbedCrop(models_dir_, screened.crop));
    accepted.push_back(std::move(screened.detection));
  }
  return accepted;
}

base::Result<std::vector<float>> YuNetSFaceEngine::DebugDetectScores(const ImageView& image) const {
  const std::vector<internal::DetectedFace> candidates = TRY(internal::Detect(models_dir_, image));
  std::vector<float> scores;
  for (const internal::DetectedFace& candidate : candidates) scores.push_back(candidate.score);
  return scores;
}

base::Result<std::vector<std::string>> YuNetSFaceEngine::DebugRejectReasons(
    const ImageView& image) const {
  const std::vector<internal::DetectedFace> candidates = TRY(internal::Detect(models_dir_, image));
  std::vector<std::string> reasons;
  if (image.width <= 0 || image.height <= 0) return reasons;
  for (const internal::DetectedFace& candidate : candidates) {
    // One entry per candidate, "" included, so the list lines up index by index with the scores
    // from DebugDetectScores.
    reasons.emplace_back(internal::Screen(image, candidate).reason);
  }
  return reasons;
}

bool ONNXAvailable(const std::string& models_dir) {
  const std::string dir = ModelsDirOrEnv(models_dir);
  if (base::TrimSpace(dir).empty()) return false;
  // Trimmed before the lookup, so a path with blanks around it still counts and one of blanks
  // alone does not.
  const std::string library(base::TrimSpace(Getenv("ORT_SHARED_LIBRARY")));
  if (library.empty() || !Exists(library)) return false;
  return Exists(base::PathJoin(dir, kRecognizerModelFile));
}

base::Result<void> InitORT(const std::string& library_path) {
  TRY(ort::Load(library_path));
  return {};
}

std::shared_ptr<const Engine> NewEngineFromEnv() {
  // A directory that is set now is stored in the engine. If the variable is unset, the engine
  // holds "" and looks it up again at each use.
  auto engine = std::make_shared<YuNetSFaceEngine>(Getenv("KV_FACE_MODELS"));
  if (engine->Available()) return engine;
  return std::make_shared<NoopEngine>();
}

}  // namespace korvalin::face
