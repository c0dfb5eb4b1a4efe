#pragma once

// The companion's side of the administrator API's data: the records its
// answers decode into, the display state of a library folder row, the path
// rules that keep a library's folder list free of nested folders, the texts
// shown for the API's error codes and the check of a backup user segment.
// Plain values and pure functions only.
//
// Decoding follows one rule for every record: keys match exactly, unknown
// keys are ignored, null counts as missing, a missing required key or a
// value of another type fails the whole record (and a list, the whole list).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// One folder of a library. JSON "name" (optional), "path" (required).
struct AdminLibraryDir {
  std::optional<std::string> name{};
  std::string path{};
  bool operator==(const AdminLibraryDir&) const = default;
};

// The daemon's organising state of one folder. JSON "path" and "state"
// (required; state is "unavailable", "running", "interrupted", "done" or
// "never"), then "finishedAt" (Unix seconds), "timeUnknown", "files",
// "processed", "total", "reason", all optional.
struct AdminDirOrganize {
  std::string path{};
  std::string state{};
  std::optional<int64_t> finished_at{};
  std::optional<bool> time_unknown{};
  std::optional<int64_t> files{};
  std::optional<int64_t> processed{};
  std::optional<int64_t> total{};
  std::optional<std::string> reason{};
  bool operator==(const AdminDirOrganize&) const = default;
};

// One library, identified by `id`. JSON "id" and "name" required;
// "backupEnabled" and "systemPhotosEnabled" false when missing.
struct AdminLibrary {
  std::string id{};
  std::string name{};
  std::optional<std::vector<AdminLibraryDir>> directories{};
  bool backup_enabled = false;
  std::optional<std::string> backup_inbox{};
  std::optional<std::string> backup_user{};
  bool system_photos_enabled = false;
  std::optional<std::string> bound_account_id{};
  std::optional<std::string> bound_account_name{};
  std::optional<std::vector<AdminDirOrganize>> organize{};
  bool operator==(const AdminLibrary&) const = default;

  // The bound phone account as the owner sees it: the name trimmed when that
  // leaves anything, else the id trimmed (even to nothing), else "".
  std::string BoundAccountLabel() const;
};

// An allowed root or scan root. JSON "name", "path" (required),
// "writableKnown", "writable".
struct AdminPath {
  std::optional<std::string> name{};
  std::string path{};
  std::optional<bool> writable_known{};
  std::optional<bool> writable{};
  bool operator==(const AdminPath&) const = default;
};

// A phone the daemon has seen. JSON "name" (required), "platform",
// "remoteAddr", "lastSeenAt" (Unix seconds), "libraryId".
struct AdminClient {
  std::string name{};
  std::optional<std::string> platform{};
  std::optional<std::string> remote_addr{};
  std::optional<int64_t> last_seen_at{};
  std::optional<std::string> library_id{};
  bool operator==(const AdminClient&) const = default;
};

// Scan progress; every key may be missing.
struct AdminScan {
  std::optional<std::string> phase{};
  std::optional<int64_t> processed{};
  std::optional<int64_t> total{};
  std::optional<bool> done{};
  std::optional<std::string> error{};
  bool operator==(const AdminScan&) const = default;
};

// The answer of GET /admin/api/overview. The daemon sends more keys than
// these; the companion reads none of them, the service token in "bearer"
// least of all.
struct AdminOverview {
  std::string device_id{};     // "deviceID", required
  std::string version{};       // required
  std::string phone_listen{};  // required
  std::string admin_listen{};  // required
  bool tls = false;            // required
  std::optional<std::vector<AdminPath>> allowed{};
  std::optional<std::vector<AdminPath>> scan_roots{};
  std::optional<AdminScan> scan{};
  bool inbox_enabled = false;  // required
  std::optional<std::string> inbox_path{};
  std::optional<std::string> inbox_user{};
  bool storage_known = false;  // required
  std::optional<int64_t> free_bytes{};
  std::optional<int64_t> total_bytes{};
  std::optional<int64_t> upload_received{};
  std::optional<std::vector<AdminClient>> clients{};
  bool face_available = false;  // required
  std::optional<std::string> face_phase{};
  std::optional<int64_t> face_analyzed{};
  std::optional<int64_t> face_candidates{};
  bool operator==(const AdminOverview&) const = default;
};

// The answer of GET /admin/api/libraries and the content of the daemon's
// libraries.json: "users" (required).
struct LibraryList {
  std::vector<AdminLibrary> users{};
  bool operator==(const LibraryList&) const = default;
};

// The answer of POST /admin/api/libraries/pair-code: "png" (base64 of the QR
// code's PNG) and "payload" (the text it encodes), both required.
struct PairCodeResponse {
  std::string png{};
  std::string payload{};
  bool operator==(const PairCodeResponse&) const = default;
};

// A pairing QR code kept in memory; never decoded or sent.
struct AdminQR {
  std::string png_base64{};
  std::string payload{};
  bool operator==(const AdminQR&) const = default;
};

// The answer of GET /admin/api/system-photos/status; every key may be missing.
struct SystemPhotosStatus {
  std::optional<bool> running{};
  std::optional<std::string> phase{};
  std::optional<int64_t> processed{};
  std::optional<int64_t> total{};
  std::optional<std::string> error{};
  std::optional<int64_t> upserted{};
  std::optional<int64_t> thumb_ok{};   // "thumbOk"
  std::optional<int64_t> thumb_err{};  // "thumbErr"
  bool operator==(const SystemPhotosStatus&) const = default;
};

// Decoding from JSON text. The error names the key that failed.
base::Result<AdminLibrary> DecodeAdminLibrary(std::string_view json);
base::Result<AdminOverview> DecodeAdminOverview(std::string_view json);
base::Result<LibraryList> DecodeLibraryList(std::string_view json);
base::Result<PairCodeResponse> DecodePairCodeResponse(std::string_view json);
base::Result<SystemPhotosStatus> DecodeSystemPhotosStatus(std::string_view json);

// The facts behind one folder row: the daemon's organise entry for the folder
// and the application's own scan progress.
struct DirectoryRowFacts {
  bool path_exists = false;
  std::string server_state{};  // "" when the library has no entry for the folder
  int64_t finished_at = 0;     // 0 when missing
  bool time_unknown = false;
  std::string reason{};
  std::string live_state{};  // "running", "pending", "cancelled", "skipped", "failed" or ""
  int64_t processed = 0;
  int64_t total = 0;
};

// What a folder row shows.
namespace row {
struct Unavailable {
  std::string reason{};
  bool operator==(const Unavailable&) const = default;
};
struct Running {
  int64_t processed = 0;
  int64_t total = 0;
  bool operator==(const Running&) const = default;
};
struct Organized {
  std::optional<std::chrono::system_clock::time_point> at{};
  bool operator==(const Organized&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
}  // namespace row
using DirectoryRowState =
    std::variant<row::Unavailable, row::Running, row::Organized, row::Interrupted, row::Pending>;

inline constexpr std::string_view kFolderMovedText =
    "目录已不在原位置（可能被移动）。可移除；若已挪进其它已添加目录，对该目录重新整理即可";

DirectoryRowState RowState(const DirectoryRowFacts& facts);

// Path rules. A path is compared in standard form: absolute (a relative path
// is taken from the working directory), "." and ".." resolved, repeated and
// trailing slashes dropped — the daemon's own clean form.
std::string StandardizedPath(std::string_view path);

// Whether one of two different paths lies inside the other. Equal paths
// (after standardizing) do not nest.
bool PathsNest(std::string_view a, std::string_view b);

// Whether `path` nests with some element of `list`.
bool NestsWithAnyPath(std::string_view path, const std::vector<std::string>& list);

// `existing` without the exact copies of `removing`, then each addition
// appended unless the list (earlier additions included) already holds that
// exact text or a path nested with it.
std::vector<std::string> MergeNonNestedPaths(std::vector<std::string> existing,
                                             const std::vector<std::string>& additions,
                                             const std::optional<std::string>& removing = {});

// The candidates that would put one folder inside another, in order: exact
// copies of existing paths are skipped, the others taken one by one into the
// list or, when they nest with it, into the result.
std::vector<std::string> NestedPathConflicts(const std::vector<std::string>& existing,
                                             const std::vector<std::string>& candidates);

inline constexpr std::string_view kNestedFoldersText =
    "不能添加已在其它目录里的文件夹，否则搬家后容易整库看不到照片";

// The text shown to the owner for an administrator API error code.
std::string AdminErrorMessage(std::string_view code);

// Whether a backup user segment holds a character other than the ASCII
// letters and digits, "-", "." and "_". False for "".
bool BackupUserHasInvalidCharacter(std::string_view text);

}  // namespace korvalin::companion::core
