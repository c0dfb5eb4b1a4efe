// `korvalind face-probe`: runs the face engine on image files and prints
// every raw detection with its score and why the filters dropped it, then
// the faces the engine accepts. Touches no catalog and writes no file.

#include <fmt/format.h>

#include "cmd/korvalind/cli.h"
#include "internal/base/path.h"
#include "internal/face/engine.h"
#include "internal/flags/flags.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::cli {

namespace {

constexpr std::string_view kFaceProbeUsage =
    "用法: korvalind face-probe [--models dir] <img.jpg>...\n";
constexpr std::string_view kEngineUnavailable =
    "人脸引擎不可用（检查 KV_FACE_MODELS / ORT / face_detection_yunet_2023mar.onnx）\n";

// Probes one image; a failure is one line on `err`.
void ProbeImage(const face::YuNetSFaceEngine& engine, const std::string& path, FILE* out,
                FILE* err) {
  auto file = thumbnails::ImageFile::Open(path);
  if (!file) return Print(err, fmt::format("{}: {}\n", path, file.error()));
  auto image = std::move(*file).Decode();
  if (!image) return Print(err, fmt::format("{}: decode {}\n", path, image.error()));
  const face::ImageView view{image->width, image->height, image->Stride(), image->rgba.get()};

  auto scores = engine.DebugDetectScores(view);
  if (!scores) return Print(err, fmt::format("{}: detect {}\n", path, scores.error()));
  auto reasons = engine.DebugRejectReasons(view);
  if (!reasons) return Print(err, fmt::format("{}: reasons {}\n", path, reasons.error()));
  auto faces = engine.Analyze(view);
  if (!faces) return Print(err, fmt::format("{}: analyze {}\n", path, faces.error()));

  std::string text =
      fmt::format("{}  raw={}  accepted={}\n", base::PathBase(path), scores->size(), faces->size());
  for (size_t i = 0; i < scores->size(); ++i) {
    // The three detections run on the same image and agree; the guard only
    // keeps a disagreement from reading past the list.
    const std::string_view reason =
        i < reasons->size() ? std::string_view((*reasons)[i]) : std::string_view();
    text += fmt::format("  raw[{}] score={:.3f} → {}\n", i, (*scores)[i],
                        reason.empty() ? "ok" : reason);
  }
  for (size_t j = 0; j < faces->size(); ++j) {
    const face::Detection& f = (*faces)[j];
    text += fmt::format("  accept[{}] q={:.3f} box=({:.3f},{:.3f},{:.3f},{:.3f})\n", j, f.quality,
                        f.x, f.y, f.w, f.h);
  }
  Print(out, text);
}

}  // namespace

int RunFaceProbe(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::string models;
  flags::FlagSet set("face-probe");
  set.String("models", &models, ProcessGetenv("KV_FACE_MODELS"), "人脸模型目录");
  std::string parse_output;
  auto parsed = set.Parse(args, &parse_output);
  Print(err, parse_output);
  if (!parsed) return base::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;

  const std::vector<std::string>& paths = set.Args();
  if (paths.empty()) {
    Print(err, kFaceProbeUsage);
    return 2;
  }
  const face::YuNetSFaceEngine engine(models);
  if (!engine.Available()) {
    Print(err, kEngineUnavailable);
    return 1;
  }
  for (const std::string& path : paths) ProbeImage(engine, path, out, err);
  return 0;
}

}  // namespace korvalin::cli
