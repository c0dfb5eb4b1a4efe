#pragma once

#include <sys/types.h>

// Phone backups: uploads into the backup inbox, capture times that phones
// claim for a content digest, the lookup of content by digest, the storage
// facts, and the motion video of a live photo placed beside its still.
//
// A body goes to a hidden temporary file in the directory it is meant for,
// hashed while it is written, and is moved into place only by a rename that
// never replaces another file: two phones that send the same name at once
// both keep their file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpx/httpx.h"

namespace korvalin::state {
class Store;
}

namespace korvalin::serve {

class ServerImpl;

// The largest body an upload or a live-photo video may have: 1 GiB.
inline constexpr int64_t kMaxUploadBytes = int64_t{1} << 30;

// The two outcomes of an upload.
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kAlreadyPresent = "already-present";

// Texts that uploads and live-photo videos share.
inline constexpr std::string_view kMsgBadDigest = "参数不合法：sha256 需 64 位小写十六进制";
inline constexpr std::string_view kMsgCatalogRead = "目录库读取失败";
// Upload temporaries are ".korvalin-upload-.<random>.tmp" in the inbox; one
// nobody has written to for this long was left by a killed daemon.
inline constexpr std::string_view kUploadTempStem = "korvalin-upload-";
inline constexpr std::chrono::seconds kStaleTemporaryAge{600};
inline constexpr std::string_view kMsgBadFilename =
    "参数不合法：filename 不得为空、不得以点开头、不得含路径分隔符";
inline constexpr std::string_view kMsgReadExisting = "读取既有文件失败";
inline constexpr std::string_view kMsgPlace = "落位失败";

// "YYYY-MM-DD" naming a real calendar day.
bool ValidUploadDate(std::string_view text);
// 1 to 200 bytes, no leading ".", no "/", "\" or zero byte.
bool ValidUploadFilename(std::string_view name);
// A capture time a phone reports: a decimal Unix time (white space trimmed)
// from the start of 1990 up to 48 hours after `now`; nullopt otherwise.
std::optional<int64_t> ParseUploadTakenAt(std::string_view text,
                                          std::chrono::system_clock::time_point now);
// Whether the SHA-256 of the file's bytes, in lowercase hexadecimal, is `digest`.
base::Result<bool> FileMatchesDigest(const std::string& path, std::string_view digest);
// `path` with "-", the first 8 characters of `digest` put between its stem
// and its extension: "a/IMG_1.HEIC" → "a/IMG_1-0123abcd.HEIC".
std::string DisambiguatedPath(std::string_view path, std::string_view digest);

// The answer to an upload or a live-photo video: `status`, `sha256`, `path`
// and `bytes`.
void WriteBackupAnswer(httpx::ResponseWriter& w, std::string_view status, std::string_view digest,
                       std::string_view path, int64_t bytes);

struct DiskSpace {
  int64_t free_bytes = 0;  // available to unprivileged users
  int64_t total_bytes = 0;
};
// The space of the file system that holds `path`.
base::Result<DiskSpace> DiskSpaceOf(const std::string& path);

// The recent upload activity since start, kept in memory. Thread-safe.
class UploadActivity {
 public:
  // Uploads count as active this long after the last one.
  static constexpr auto kActiveWindow = std::chrono::seconds(20);

  struct Facts {
    int64_t received = 0;    // uploads answered "stored" or "already-present"
    std::string last_path;   // the latest one's answer path
    std::string last_file;   // and where it lies on disk
    int64_t last_bytes = 0;  // its body size
    std::optional<std::chrono::system_clock::time_point> last_at;
    bool active = false;  // the latest one came at most kActiveWindow ago
  };

  // Counts an upload whose answer path is `path`, stored at `file`.
  void Note(std::string path, std::string file, int64_t bytes,
            std::chrono::system_clock::time_point now);
  Facts Snapshot(std::chrono::system_clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  Facts facts_;  // guarded by mu_; `active` is not kept
};

// A request body on its way into a directory: a hidden temporary file there,
// removed when this goes away unless it was placed. Not thread-safe.
class IncomingFile {
 public:
  // What Receive learnt of the body.
  struct Body {
    std::string sha256;  // lowercase hexadecimal
    int64_t bytes = 0;
  };
  enum class Failure {
    kBody,   // the body broke off, was too long, or could not be written
    kClose,  // the written file could not be made durable or closed
  };

  // Creates "<dir>/<prefix>…" (prefix with its leading dot), mode 0644.
  static base::Result<IncomingFile> Create(const std::string& dir, std::string_view prefix);
  IncomingFile(IncomingFile&&) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  ~IncomingFile();

  // Copies at most kMaxUploadBytes of the request body into the file while
  // hashing it, then flushes the file to disk and closes it. Never holds the
  // body in memory.
  std::expected<Body, Failure> Receive(httpx::Request& r);
  // Moves the received file to `target` unless something is there already
  // (then an error for which Is(err, base::ErrExist) holds).
  base::Result<void> PlaceAt(const std::string& target);

  const std::string& path() const { return path_; }

 private:
  IncomingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;  // open until Receive ends
  bool placed_ = false;
};

// A request body received into a temporary file and found to match its
// declared digest.
struct ReceivedBody {
  IncomingFile file;
  int64_t bytes = 0;
};
// Receives the body of `r` into a temporary file named `temp_prefix`… in
// `dir` and checks it against `digest`; nullopt once the failure is
// answered (the temporary file is gone then).
std::optional<ReceivedBody> ReceiveChecked(httpx::ResponseWriter& w, httpx::Request& r,
                                           const std::string& dir, std::string_view temp_prefix,
                                           std::string_view digest);

// The backup endpoints of one server and its upload activity. Thread-safe;
// lives as long as its server.
class Backups {
 public:
  Backups(ServerImpl& server, state::Store& store, base::Clock& clock, std::string inbox_root,
          std::string inbox_user, std::string thumbnail_dir);

  // PUT /v1/upload/{sha256}.
  void HandleUpload(httpx::ResponseWriter& w, httpx::Request& r);
  // PUT or POST /v1/capture-claim/{sha256}.
  void HandleCaptureClaim(httpx::ResponseWriter& w, httpx::Request& r);
  // GET /v1/has-content.
  void HandleHasContent(httpx::ResponseWriter& w, httpx::Request& r);
  // GET /v1/storage.
  void HandleStorage(httpx::ResponseWriter& w, httpx::Request& r);
  // PUT /v1/companion-member/{stillFileId}.
  void HandleCompanionMember(httpx::ResponseWriter& w, httpx::Request& r);

  const UploadActivity& activity() const { return activity_; }

  // Tests only, before serving: runs right before a received file is moved
  // to `path`, the moment another upload may have put a file there since
  // the checks.
  void SetBeforePlaceForTesting(std::function<void(const std::string& path)> hook) {
    before_place_ = std::move(hook);
  }

 private:
  struct Inbox {
    std::string dir;  // absolute
    std::string user;
  };

  // Where the request's uploads go: its library's backup inbox, or the
  // service inbox without a library scope. nullopt when uploads are off for
  // the caller.
  std::optional<Inbox> UploadInbox(const httpx::Request& r) const;
  // Whether `dir` is a directory on the device it was on at its first upload
  // since the daemon started (a disk swapped or unplugged under it is not).
  bool InboxPresent(const std::string& dir) const;
  // Moves `file` to `path` unless something is there already.
  base::Result<void> Place(IncomingFile& file, const std::string& path) const;
  // Saves the claim of an upload that carried a valid capture time and sets
  // the stored file's times to it; failures are logged only.
  void NoteUploadCaptureClaim(std::string_view taken_at, const std::string& digest,
                              const std::string& file);

  ServerImpl& server_;
  state::Store& store_;
  base::Clock& clock_;
  const std::string inbox_root_;
  const std::string inbox_user_;
  const std::string thumbnail_dir_;
  UploadActivity activity_;
  mutable std::mutex inbox_mu_;
  mutable std::map<std::string, dev_t> inbox_devices_;  // guarded by inbox_mu_
  std::function<void(const std::string&)> before_place_;
};

}  // namespace korvalin::serve
