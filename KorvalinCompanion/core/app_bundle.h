#pragma once

// The application bundle the companion runs from, and the programs and files
// it carries: the daemon, its Photos tool, the launchctl tool, the face
// engine's runtime and models.

#include <optional>
#include <string>

namespace korvalin::companion::core {

// KorvalinCompanion.app: Contents/MacOS holds the programs,
// Contents/Frameworks the runtime library, Contents/Resources the models.
struct AppBundle {
  std::string root;       // the bundle folder
  std::string macos_dir;  // where the companion's own program lies

  std::string FrameworksDirectory() const { return root + "/Contents/Frameworks"; }
  std::string ResourcesDirectory() const { return root + "/Contents/Resources"; }
  std::string DaemonBinary() const { return macos_dir + "/korvalind"; }
  std::string PhotosKitTool() const { return macos_dir + "/korvalind-photoskit"; }
  std::string LaunchctlTool() const { return macos_dir + "/korvalin-launchctl"; }
  // "libonnxruntime.so" in Frameworks, when it is there.
  std::optional<std::string> RuntimeLibrary() const;
  // "FaceModels" in Resources, when it holds both face models.
  std::optional<std::string> FaceModelsDirectory() const;
};

// The bundle of the program at `executable`: the folder above
// "<root>/Contents/MacOS" when the program lies there; otherwise the
// program's own folder stands for both, so a program run from a plain folder
// finds the daemon beside it.
AppBundle BundleOfExecutable(const std::string& executable);

// The bundle of the running program; nullopt when its path cannot be read.
std::optional<AppBundle> MainBundle();

}  // namespace korvalin::companion::core
