#pragma once

// korvalind-photoskit: the daemon's only way into the Photos library. It
// lists the library, renders JPEG previews (one at a time or as a JSON-lines
// session), writes originals and deletes assets, speaking JSON on its
// standard streams. It only reads the authorisation status, never asks for
// it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "photoskit/photolibrary/photolibrary.h"

namespace korvalin::photoskit {

// Exit statuses; the daemon acts on them.
inline constexpr int kExitOK = 0;
inline constexpr int kExitNoStatus = 1;  // the background job never reported one
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotAuthorized = 3;
inline constexpr int kExitMissing = 4;  // export-original: no such asset or resource
inline constexpr int kExitFailed = 5;

// JPEG quality of every rendered preview (a compression factor of 0.82).
inline constexpr int kJPEGQuality = 82;

// How long the tool waits for the Photos library. The shipped tool uses the
// defaults; only a test build shortens them.
struct Waits {
  std::chrono::milliseconds image_local{8'000};     // an image request without network
  std::chrono::milliseconds image_network{60'000};  // an image request with network
  std::chrono::milliseconds original{600'000};      // writing an original's resource
  std::chrono::milliseconds deletion{120'000};      // a deletion change
};

// The arguments after a command word: --id, --out and --max-edge each take
// the next argument when there is one; others are skipped; the last value
// wins, and `ids` keeps every --id value in order.
struct Arguments {
  std::string id = {};
  std::string out = {};
  int max_edge = 0;
  std::vector<std::string> ids = {};
};

// PhotosKitBridge is the whole tool over one Photos library; each operation
// is one command or a step the commands share. It keeps nothing between
// runs. Diagnostics go to standard error, answers to standard output.
class PhotosKitBridge {
 public:
  PhotosKitBridge(photolibrary::Library& library, Waits waits) : library_(library), waits_(waits) {}

  // Dispatches the command in args[0] (the program name is not in `args`)
  // and returns the exit status.
  int Main(const std::vector<std::string>& args);

  int List();
  int ExportJPEG(const std::vector<std::string>& args);
  int ExportJPEGStream();
  int ExportOriginal(const std::vector<std::string>& args);
  int DeleteAssets(const std::vector<std::string>& args);

  // Lets the command go on (nullopt) when Photos access is authorised or
  // limited; otherwise says so on standard error and gives status 3.
  std::optional<int> RequireAuth();

  // `default_max_edge` stands when --max-edge is absent or not a decimal
  // integer.
  static Arguments ParseIDOut(const std::vector<std::string>& args, int default_max_edge);

  // Renders the asset into a JPEG at `out`: nullopt on success, else the
  // error text ("asset not found", "timeout", "not local", "cancelled",
  // "no image", "jpeg encode failed", the library's or the file system's
  // description).
  std::optional<std::string> WriteJPEG(const std::string& id, const std::string& out, int max_edge,
                                       bool network);

  // Encodes the image at quality 82 and writes it to `out` in one rename.
  static std::optional<std::string> EncodeJPEG(const photolibrary::Image& image,
                                               const std::string& out);

  // Runs the job on a thread of its own while this thread waits, and returns
  // the status it stored (1 when it stored none).
  static int RunOffMainAndPump(const std::function<int()>& job);

 private:
  photolibrary::Library& library_;
  Waits waits_;
};

// Entry point of the program: ignores SIGPIPE, opens the library the
// environment names and runs the command line.
int ToolMain(int argc, char** argv, const Waits& waits);

}  // namespace korvalin::photoskit
