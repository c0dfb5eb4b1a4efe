/*
 * Takes a program's path apart to find its bundle, and looks on disk for the parts a bundle may
 * lack. BundleOfExecutable works on text alone; MainBundle feeds it the target of /proc/self/exe,
 * and the two lookups start from the root it found.
 */
#include "KorvalinCompanion/core/app_bundle.h"

#include <unistd.h>

#include <filesystem>

namespace korvalin::companion::core {
namespace {

bool IsFile(const std::string& path) {
  // With an error_code, a missing or unreadable path reads as false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> AppBundle::RuntimeLibrary() const {
  std::string path = FrameworksDirectory() + "/libonnxruntime.so";
  if (!IsFile(path)) return std::nullopt;
  return path;
}

std::optional<std::string> AppBundle::FaceModelsDirectory() const {
  std::string dir = ResourcesDirectory() + "/FaceModels";
  if (!IsFile(dir + "/face_detection_yunet_2023mar.onnx") ||
      !IsFile(dir + "/face_recognition_sface_2021dec.onnx")) {
    return std::nullopt;
  }
  return dir;
}

AppBundle BundleOfExecutable(const std::string& executable) {
  const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  const std::filesystem::path contents = dir.parent_path();
  // Both names must match: "/x/MacOS/P" keeps "/x/MacOS" as its root.
  if (dir.filename() == "MacOS" && contents.filename() == "Contents") {
    return {contents.parent_path().string(), dir.string()};
  }
  return {dir.string(), dir.string()};
}

std::optional<AppBundle> MainBundle() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return BundleOfExecutable(self.string());
}

}  // namespace korvalin::companion::core
