#include "photoskit/bridge.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::photoskit {
namespace {

constexpr std::string_view kUsage =
    "usage: korvalind-photoskit list | export-jpeg | export-jpeg-stream | export-original | "
    "delete ...\n";
// Edges below 1 render into this square.
constexpr int kDefaultImageEdge = 1024;
constexpr int kExportJPEGDefaultEdge = 2048;

using Outcome = std::optional<std::string>;  // an error text, or none

// Writes all of `text` to a standard stream; a reader that went away is not
// our concern.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Diagnose(std::string_view text) { WriteFd(STDERR_FILENO, text); }

// One compact JSON line on standard output, written at once; an object that
// is not valid JSON is dropped.
void WriteJSON(const base::JSONWriter& json) {
  if (!json.Ok()) return;
  WriteFd(STDOUT_FILENO, json.str() + "\n");
}

// A once-only result shared between the waiting job and the library's
// callbacks: the first value stored stands, later ones are dropped.
class OnceSlot {
 public:
  // Stores `value` unless one came first; returns the value that stands.
  Outcome Finish(Outcome value) {
    std::lock_guard lock(mu_);
    if (!decided_) {
      decided_ = true;
      value_ = std::move(value);
      stored_.notify_all();
    }
    return value_;
  }

  bool Decided() {
    std::lock_guard lock(mu_);
    return decided_;
  }

  // The stored value, if one comes within `wait`.
  std::optional<Outcome> WaitFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!stored_.wait_for(lock, wait, [this] { return decided_; })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable stored_;
  bool decided_ = false;  // guarded by mu_
  Outcome value_;         // guarded by mu_
};

// Swift's Int(text): an optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Whole seconds toward zero; 0 without a date.
int64_t WholeSeconds(const std::optional<double>& date) {
  return date ? static_cast<int64_t>(*date) : 0;
}

void WriteListLine(const photolibrary::Asset& asset) {
  const bool video = asset.media_type == photolibrary::MediaType::kVideo;
  base::JSONWriter json;
  json.BeginObject()
      .Field("localIdentifier", asset.local_identifier)
      .Field("mediaType", video ? "video" : "image")
      .Field("pixelWidth", asset.pixel_width)
      .Field("pixelHeight", asset.pixel_height)
      .Field("creationDate", WholeSeconds(asset.creation_date))
      .Field("modificationDate", WholeSeconds(asset.modification_date))
      .Field("isFavorite", asset.is_favorite)
      .Field("durationMillis",
             video ? static_cast<int64_t>(std::llround(asset.duration * 1000)) : 0)
      .EndObject();
  WriteJSON(json);
}

// One request line of the stream; nullopt for a line that is not one.
struct StreamRequest {
  std::string id;
  std::string out;
  int max_edge = kDefaultImageEdge;
  bool network = false;
};

std::optional<StreamRequest> ParseStreamRequest(std::string_view line) {
  auto object = base::ParseJSON(line);
  if (!object || !object->is_object()) return std::nullopt;
  std::optional<std::string> id;
  std::optional<std::string> out;
  const base::JSONField fields[] = {{"id", &id}, {"out", &out}};
  if (!base::ReadJSONObject(*object, fields, {"photoskit.streamRequest"}) || !id || !out) {
    return std::nullopt;
  }
  StreamRequest request{.id = std::move(*id), .out = std::move(*out)};
  // A "maxEdge" or "network" of another type counts as absent; an edge past
  // the 64-bit range is as large as any other too large one.
  if (auto edge = object->find("maxEdge"); edge != object->end()) {
    std::optional<int64_t> pixels;
    if (base::ReadJSON(*edge, pixels, {"int64"}) && pixels) {
      request.max_edge = ClampToInt(*pixels);
    } else if (edge->is_number_unsigned()) {
      request.max_edge = INT_MAX;
    }
  }
  if (auto network = object->find("network"); network != object->end()) {
    std::optional<bool> allowed;
    if (base::ReadJSON(*network, allowed, {"bool"}) && allowed) request.network = *allowed;
  }
  return request;
}

void Respond(const std::optional<StreamRequest>& request, const Outcome& error) {
  base::JSONWriter json;
  json.BeginObject().Field("ok", request.has_value() && !error);
  if (request) json.Field("id", request->id);
  if (!request) json.Field("error", "bad request");
  if (request && error) json.Field("error", *error);
  json.EndObject();
  WriteJSON(json);
}

// The status of a command that waited for the library: running out of time
// and a reported error are failures.
int Concluded(const std::optional<Outcome>& done) {
  if (!done) {
    Diagnose("timeout\n");
    return kExitFailed;
  }
  if (*done) {
    Diagnose(**done + "\n");
    return kExitFailed;
  }
  return kExitOK;
}

// The resource export-original writes: the first photo, video, full-size
// photo or full-size video, else the first of all.
const photolibrary::Resource& OriginalResource(const std::vector<photolibrary::Resource>& list) {
  for (const photolibrary::Resource& resource : list) {
    switch (resource.type) {
      case photolibrary::kResourcePhoto:
      case photolibrary::kResourceVideo:
      case photolibrary::kResourceFullSizePhoto:
      case photolibrary::kResourceFullSizeVideo:
        return resource;
    }
  }
  return list.front();
}

}  // namespace

int PhotosKitBridge::Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    Diagnose(kUsage);
    return kExitUsage;
  }
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "list") return List();
  if (command == "export-jpeg") return RunOffMainAndPump([&] { return ExportJPEG(rest); });
  if (command == "export-jpeg-stream") return RunOffMainAndPump([&] { return ExportJPEGStream(); });
  if (command == "export-original") return RunOffMainAndPump([&] { return ExportOriginal(rest); });
  if (command == "delete") return RunOffMainAndPump([&] { return DeleteAssets(rest); });
  Diagnose("unknown command: " + command + "\n");
  return kExitUsage;
}

std::optional<int> PhotosKitBridge::RequireAuth() {
  const photolibrary::AuthorizationStatus status = library_.ReadWriteAuthorizationStatus();
  if (status == photolibrary::AuthorizationStatus::kAuthorized ||
      status == photolibrary::AuthorizationStatus::kLimited) {
    return std::nullopt;
  }
  Diagnose(fmt::format("photos authorization required (status={})\n", static_cast<int>(status)));
  return kExitNotAuthorized;
}

Arguments PhotosKitBridge::ParseIDOut(const std::vector<std::string>& args, int default_max_edge) {
  Arguments parsed{.max_edge = default_max_edge};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag != "--id" && flag != "--out" && flag != "--max-edge") continue;
    if (i + 1 >= args.size()) break;
    const std::string& value = args[++i];
    if (flag == "--id") {
      parsed.id = value;
      parsed.ids.push_back(value);
    } else if (flag == "--out") {
      parsed.out = value;
    } else if (std::optional<int64_t> edge = ParseDecimal(value)) {
      parsed.max_edge = ClampToInt(*edge);
    }
  }
  return parsed;
}

int PhotosKitBridge::List() {
  if (std::optional<int> denied = RequireAuth()) return *denied;
  auto assets = library_.FetchAssets();
  if (!assets) {
    Diagnose(assets.error().Message() + "\n");
    return kExitFailed;
  }
  for (const photolibrary::Asset& asset : *assets) {
    if (asset.media_type == photolibrary::MediaType::kImage ||
        asset.media_type == photolibrary::MediaType::kVideo) {
      WriteListLine(asset);
    }
  }
  return kExitOK;
}

std::optional<std::string> PhotosKitBridge::WriteJPEG(const std::string& id, const std::string& out,
                                                      int max_edge, bool network) {
  auto assets = library_.FetchAssets(std::vector<std::string>{id});
  if (!assets) return assets.error().Message();
  if (assets->empty()) return "asset not found";

  auto slot = std::make_shared<OnceSlot>();
  const int edge = max_edge < 1 ? kDefaultImageEdge : max_edge;
  const photolibrary::ImageRequestID request =
      library_.RequestImage(assets->front(), edge, network,
                            [slot, network, out](std::optional<photolibrary::Image> image,
                                                 const photolibrary::ImageInfo& info) {
                              // Once decided, a later delivery writes nothing.
                              if (slot->Decided()) return;
                              if (info.cancelled) {
                                slot->Finish("cancelled");
                              } else if (info.error) {
                                slot->Finish(info.error->Message());
                              } else if (network && info.degraded) {
                                return;  // the final image follows
                              } else if (!image) {
                                slot->Finish(!network && info.in_cloud ? "not local" : "no image");
                              } else {
                                Outcome encoded = EncodeJPEG(*image, out);
                                // The library's thread is detached and the
                                // tool may exit as soon as the slot is
                                // decided: OpenSSL's state for this thread
                                // goes now, not in an exit handler that may
                                // never run.
                                OPENSSL_thread_stop();
                                slot->Finish(std::move(encoded));
                              }
                            });
  if (std::optional<Outcome> done =
          slot->WaitFor(network ? waits_.image_network : waits_.image_local)) {
    return *done;
  }
  // The time-out is the answer unless one came first; the cancelled request
  // then answers into a decided slot.
  Outcome timed_out = slot->Finish(network ? "timeout" : "not local");
  library_.CancelImageRequest(request);
  return timed_out;
}

std::optional<std::string> PhotosKitBridge::EncodeJPEG(const photolibrary::Image& image,
                                                       const std::string& out) {
  // The encoder would make missing parent directories; the tool writes only
  // the file it is asked for.
  struct stat dir;
  if (::stat(base::PathDir(out).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
    return base::Error::Os("open", out, ENOENT).Message();
  }
  const thumbnails::EncodeResult encoded =
      thumbnails::EncodeWithQuality(image.source, out, image.max_edge, kJPEGQuality);
  if (encoded.Ok()) return std::nullopt;
  // Once the picture was decoded, an operating-system error can only be the
  // write of the file.
  if (encoded.width > 0 && encoded.error->Errno() != 0) return encoded.error->Message();
  return "jpeg encode failed";
}

int PhotosKitBridge::ExportJPEG(const std::vector<std::string>& args) {
  const Arguments parsed = ParseIDOut(args, kExportJPEGDefaultEdge);
  if (parsed.id.empty() || parsed.out.empty()) {
    Diagnose("export-jpeg requires --id and --out\n");
    return kExitUsage;
  }
  if (std::optional<int> denied = RequireAuth()) return *denied;
  if (Outcome error = WriteJPEG(parsed.id, parsed.out, parsed.max_edge, false)) {
    Diagnose(*error + "\n");
    return kExitFailed;
  }
  return kExitOK;
}

int PhotosKitBridge::ExportJPEGStream() {
  if (std::optional<int> denied = RequireAuth()) return *denied;
  base::LineReader input(STDIN_FILENO, "/dev/stdin");
  for (;;) {
    auto line = input.Next(SIZE_MAX);
    if (!line) {
      Diagnose(line.error().Message() + "\n");
      return kExitFailed;
    }
    if (!*line) return kExitOK;
    const std::string_view trimmed = base::TrimSpace(**line);
    if (trimmed.empty()) continue;
    const std::optional<StreamRequest> request = ParseStreamRequest(trimmed);
    Outcome error;
    if (request) error = WriteJPEG(request->id, request->out, request->max_edge, request->network);
    Respond(request, error);
  }
}

int PhotosKitBridge::ExportOriginal(const std::vector<std::string>& args) {
  const Arguments parsed = ParseIDOut(args, kExportJPEGDefaultEdge);
  if (parsed.id.empty() || parsed.out.empty()) {
    Diagnose("export-original requires --id and --out\n");
    return kExitUsage;
  }
  if (std::optional<int> denied = RequireAuth()) return *denied;
  auto assets = library_.FetchAssets(std::vector<std::string>{parsed.id});
  if (!assets) {
    Diagnose(assets.error().Message() + "\n");
    return kExitFailed;
  }
  if (assets->empty()) {
    Diagnose("asset not found\n");
    return kExitMissing;
  }
  const photolibrary::Asset& asset = assets->front();
  if (asset.resources.empty()) {
    Diagnose("no asset resource\n");
    return kExitMissing;
  }
  ::unlink(parsed.out.c_str());  // a missing file is fine; any other failure shows below

  auto slot = std::make_shared<OnceSlot>();
  library_.WriteResourceData(asset, OriginalResource(asset.resources), parsed.out,
                             /*network_access_allowed=*/true,
                             [slot](std::optional<base::Error> error) {
                               slot->Finish(error ? Outcome(error->Message()) : std::nullopt);
                             });
  // Without the end of the write the file may be partial: never report it.
  if (int status = Concluded(slot->WaitFor(waits_.original)); status != kExitOK) return status;
  struct stat st;
  if (::stat(parsed.out.c_str(), &st) != 0 || st.st_size <= 0) {
    Diagnose("empty output\n");
    return kExitFailed;
  }
  return kExitOK;
}

int PhotosKitBridge::DeleteAssets(const std::vector<std::string>& args) {
  const Arguments parsed = ParseIDOut(args, kExportJPEGDefaultEdge);
  if (parsed.ids.empty()) {
    Diagnose("delete requires --id\n");
    return kExitUsage;
  }
  if (std::optional<int> denied = RequireAuth()) return *denied;
  auto assets = library_.FetchAssets(parsed.ids);
  if (!assets) {
    Diagnose(assets.error().Message() + "\n");
    return kExitFailed;
  }
  if (assets->empty()) return kExitOK;

  auto slot = std::make_shared<OnceSlot>();
  library_.PerformDeletion(*assets, [slot](bool success, std::optional<base::Error> error) {
    if (success) {
      slot->Finish(std::nullopt);
    } else {
      slot->Finish(error ? error->Message() : "delete failed");
    }
  });
  // The daemon takes exit 0 for "deleted": an unanswered change is a failure,
  // or it would drop an item that is still in the library.
  return Concluded(slot->WaitFor(waits_.deletion));
}

int PhotosKitBridge::RunOffMainAndPump(const std::function<int()>& job) {
  std::atomic<int> exit_code = kExitNoStatus;
  // The library answers on threads of its own, so this thread has no
  // callbacks to serve while it waits.
  std::thread worker([&] {
    try {
      exit_code = job();
    } catch (...) {
      // The status stays "never reported".
    }
  });
  worker.join();
  return exit_code;
}

int ToolMain(int argc, char** argv, const Waits& waits) {
  base::IgnoreSigpipe();
  photolibrary::Library library(photolibrary::Library::DefaultDirectory());
  PhotosKitBridge bridge(library, waits);
  return bridge.Main(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace korvalin::photoskit
