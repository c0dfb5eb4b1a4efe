/*
 * Turns JSON answers into typed records and holds the rules for directory rows, folder nesting,
 * error texts and backup user names. A Decode function calls DecodeRecord, which parses the text
 * and lets the shared reader fill the record through that record's JSONRecordName and
 * ReadJSONFields. The nesting functions build on one another: StandardizedPath cleans the paths
 * PathsNest compares, and NestsWithAnyPath applies that to a list for both MergeNonNestedPaths and
 * NestedPathConflicts. Nothing here keeps state between calls, but relative paths depend on the
 * process's working directory.
 */
#include "KorvalinCompanion/core/admin_records.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {

using base::JSONRecord;
using base::Result;

// Each record's fields, in the order failures are looked for. The shared
// reader finds them through the records' namespace, so they live outside
// the unnamed one; `static` keeps them to this file. Failures name the
// path of keys ("users[1].name").

static std::string_view JSONRecordName(std::type_identity<AdminLibraryDir>) {
  return "AdminLibraryDir";
}
// TRY leaves at the first failure with the earlier fields already set in `out`. That does no harm
// in DecodeRecord, which then returns the error and drops its local record.
static Result<void> ReadJSONFields(const JSONRecord& f, AdminLibraryDir& out) {
  TRY(f.Optional("name", out.name));
  return f.Required("path", out.path);
}

static std::string_view JSONRecordName(std::type_identity<AdminDirOrganize>) {
  return "AdminDirOrganize";
}
static Result<void> ReadJSONFields(const JSONRecord& f, AdminDirOrganize& out) {
  TRY(f.Required("path", out.path));
  TRY(f.Required("state", out.state));
  TRY(f.Optional("finishedAt", out.finished_at));
  TRY(f.Optional("timeUnknown", out.time_unknown));
  TRY(f.Optional("files", out.files));
  TRY(f.Optional("processed", out.processed));
  TRY(f.Optional("total", out.total));
  return f.Optional("reason", out.reason);
}

static std::string_view JSONRecordName(std::type_identity<AdminLibrary>) { return "AdminLibrary"; }
static Result<void> ReadJSONFields(const JSONRecord& f, AdminLibrary& out) {
  TRY(f.Required("id", out.id));
  TRY(f.Required("name", out.name));
  TRY(f.Optional("directories", out.directories));
  TRY(f.Optional("backupEnabled", out.backup_enabled));
  TRY(f.Optional("backupInbox", out.backup_inbox));
  TRY(f.Optional("backupUser", out.backup_user));
  TRY(f.Optional("systemPhotosEnabled", out.system_photos_enabled));
  TRY(f.Optional("boundAccountId", out.bound_account_id));
  TRY(f.Optional("boundAccountName", out.bound_account_name));
  return f.Optional("organize", out.organize);
}

static std::string_view JSONRecordName(std::type_identity<AdminPath>) { return "AdminPath"; }
static Result<void> ReadJSONFields(const JSONRecord& f, AdminPath& out) {
  TRY(f.Optional("name", out.name));
  TRY(f.Required("path", out.path));
  TRY(f.Optional("writableKnown", out.writable_known));
  return f.Optional("writable", out.writable);
}

static std::string_view JSONRecordName(std::type_identity<AdminClient>) { return "AdminClient"; }
static Result<void> ReadJSONFields(const JSONRecord& f, AdminClient& out) {
  TRY(f.Required("name", out.name));
  TRY(f.Optional("platform", out.platform));
  TRY(f.Optional("remoteAddr", out.remote_addr));
  TRY(f.Optional("lastSeenAt", out.last_seen_at));
  return f.Optional("libraryId", out.library_id);
}

static std::string_view JSONRecordName(std::type_identity<AdminScan>) { return "AdminScan"; }
static Result<void> ReadJSONFields(const JSONRecord& f, AdminScan& out) {
  TRY(f.Optional("phase", out.phase));
  TRY(f.Optional("processed", out.processed));
  TRY(f.Optional("total", out.total));
  TRY(f.Optional("done", out.done));
  return f.Optional("error", out.error);
}

static std::string_view JSONRecordName(std::type_identity<AdminOverview>) {
  return "AdminOverview";
}
// The flags storageKnown and faceAvailable are Required while the figures beside them are
// Optional, so an answer may leave out the figures but not the flags.
static Result<void> ReadJSONFields(const JSONRecord& f, AdminOverview& out) {
  TRY(f.Required("deviceID", out.device_id));
  TRY(f.Required("version", out.version));
  TRY(f.Required("phoneListen", out.phone_listen));
  TRY(f.Required("adminListen", out.admin_listen));
  TRY(f.Required("tls", out.tls));
  TRY(f.Optional("allowed", out.allowed));
  TRY(f.Optional("scanRoots", out.scan_roots));
  TRY(f.Optional("scan", out.scan));
  TRY(f.Required("inboxEnabled", out.inbox_enabled));
  TRY(f.Optional("inboxPath", out.inbox_path));
  TRY(f.Optional("inboxUser", out.inbox_user));
  TRY(f.Required("storageKnown", out.storage_known));
  TRY(f.Optional("freeBytes", out.free_bytes));
  TRY(f.Optional("totalBytes", out.total_bytes));
  TRY(f.Optional("uploadReceived", out.upload_received));
  TRY(f.Optional("clients", out.clients));
  TRY(f.Required("faceAvailable", out.face_available));
  TRY(f.Optional("facePhase", out.face_phase));
  TRY(f.Optional("faceAnalyzed", out.face_analyzed));
  return f.Optional("faceCandidates", out.face_candidates);
}

static std::string_view JSONRecordName(std::type_identity<LibraryList>) { return "LibraryList"; }
// The key is "users", not a form of the record's name, and it is also how the paths in failures
// begin.
static Result<void> ReadJSONFields(const JSONRecord& f, LibraryList& out) {
  return f.Required("users", out.users);
}

static std::string_view JSONRecordName(std::type_identity<PairCodeResponse>) {
  return "PairCodeResponse";
}
static Result<void> ReadJSONFields(const JSONRecord& f, PairCodeResponse& out) {
  TRY(f.Required("png", out.png));
  return f.Required("payload", out.payload);
}

static std::string_view JSONRecordName(std::type_identity<SystemPhotosStatus>) {
  return "SystemPhotosStatus";
}
static Result<void> ReadJSONFields(const JSONRecord& f, SystemPhotosStatus& out) {
  TRY(f.Optional("running", out.running));
  TRY(f.Optional("phase", out.phase));
  TRY(f.Optional("processed", out.processed));
  TRY(f.Optional("total", out.total));
  TRY(f.Optional("error", out.error));
  TRY(f.Optional("upserted", out.upserted));
  TRY(f.Optional("thumbOk", out.thumb_ok));
  return f.Optional("thumbErr", out.thumb_err);
}

namespace {

// Shared by all the Decode functions. Text that is no JSON at all fails in the parser and gets the
// "json" prefix; JSON of the wrong shape fails in the reader, which names the path of keys.
template <typename Record>
Result<Record> DecodeRecord(std::string_view text) {
  Result<base::JSON> value = base::ParseJSON(text);
  if (!value) return std::unexpected(base::Error::Wrap(value.error(), "json"));
  Record record{};
  TRY(JSONRecord::Read(*value, record, base::JSONWording::kPath));
  return record;
}

std::string WorkingDirectory() {
  std::string buffer(4096, '\0');
  // Fails also when the path with its terminator needs more than 4096 bytes. The root then stands
  // in, so StandardizedPath still yields an absolute path.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  // getcwd writes a C string into the larger buffer; without the cut the result would keep its
  // trailing zero bytes.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

// A name of blanks counts as no name and falls through to the account id. The result is empty when
// neither has visible text.
std::string AdminLibrary::BoundAccountLabel() const {
  if (bound_account_name) {
    const std::string_view name = base::TrimSpace(*bound_account_name);
    if (!name.empty()) return std::string(name);
  }
  if (bound_account_id) return std::string(base::TrimSpace(*bound_account_id));
  return "";
}

base::Result<AdminLibrary> DecodeAdminLibrary(std::string_view json) {
  return DecodeRecord<AdminLibrary>(json);
}
base::Result<AdminOverview> DecodeAdminOverview(std::string_view json) {
  return DecodeRecord<AdminOverview>(json);
}
base::Result<LibraryList> DecodeLibraryList(std::string_view json) {
  return DecodeRecord<LibraryList>(json);
}
base::Result<PairCodeResponse> DecodePairCodeResponse(std::string_view json) {
  return DecodeRecord<PairCodeResponse>(json);
}
base::Result<SystemPhotosStatus> DecodeSystemPhotosStatus(std::string_view json) {
  return DecodeRecord<SystemPhotosStatus>(json);
}

// Checks the sources in order of precedence: a missing path first, then the live state, then the
// server's. A live "failed" therefore gives Interrupted even where the server still says "done".
DirectoryRowState RowState(const DirectoryRowFacts& f) {
  if (!f.path_exists) {
    return row::Unavailable{f.reason.empty() ? std::string(kFolderMovedText) : f.reason};
  }
  if (f.live_state == "running" || f.live_state == "pending") {
    return row::Running{f.processed, f.total};
  }
  if (f.live_state == "cancelled" || f.live_state == "skipped" || f.live_state == "failed") {
    return row::Interrupted{};
  }
  // Reached when the live state is empty or a word not listed above, "done" included; the server's
  // state then decides.
  if (f.server_state == "running") return row::Running{f.processed, f.total};
  if (f.server_state == "interrupted") return row::Interrupted{};
  if (f.server_state == "done") {
    row::Organized organized;
    // finished_at counts seconds from the system clock's epoch. With an unknown time, or a value
    // of zero or less, the row is still Organized but gets no time from here.
    if (!f.time_unknown && f.finished_at > 0) {
      organized.at = std::chrono::system_clock::time_point(std::chrono::seconds(f.finished_at));
    }
    return organized;
  }
  // Any unknown server state ends here too, as does an empty one.
  return row::Pending{};
}

std::string StandardizedPath(std::string_view path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  // With the working directory /home/u, "photos" becomes /home/u/photos. The same relative path
  // can thus give another result after a change of directory.
  return base::CleanPath(WorkingDirectory() + "/" + std::string(path));
}

// True when one path lies inside the other, in either order. The admin paths agreement test holds
// this to the daemon's own rule, so the two have to change together.
bool PathsNest(std::string_view a, std::string_view b) {
  const std::string sa = StandardizedPath(a);
  const std::string sb = StandardizedPath(b);
  // The same folder is not nested in itself; without this line both prefix tests could hold for a
  // pair of equal roots.
  if (sa == sb) return false;
  // The closing slash makes the comparison stop at a whole name: /photos/2024 starts with
  // /photos/, but /photos2024 does not. The root already ends in a slash, and a second one would
  // match no clean path.
  const std::string prefix_a = sa.ends_with('/') ? sa : sa + "/";
  const std::string prefix_b = sb.ends_with('/') ? sb : sb + "/";
  return sa.starts_with(prefix_b) || sb.starts_with(prefix_a);
}

bool NestsWithAnyPath(std::string_view path, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& element) { return PathsNest(element, path); });
}

std::vector<std::string> MergeNonNestedPaths(std::vector<std::string> existing,
                                             const std::vector<std::string>& additions,
                                             const std::optional<std::string>& removing) {
  // Goes first so that a folder can give way to one that nests with it: replacing /photos by
  // /photos/2024 works only once /photos has left the list.
  if (removing) std::erase(existing, *removing);
  for (const std::string& addition : additions) {
    if (std::find(existing.begin(), existing.end(), addition) != existing.end()) continue;
    // Earlier additions are in the list by now, so their order matters: /a then /a/b keeps only
    // /a, while /a/b then /a keeps only /a/b. A refused path is dropped without notice;
    // NestedPathConflicts reports such paths.
    if (NestsWithAnyPath(addition, existing)) continue;
    existing.push_back(addition);
  }
  return existing;
}

std::vector<std::string> NestedPathConflicts(const std::vector<std::string>& existing,
                                             const std::vector<std::string>& candidates) {
  // Starts from the existing paths and grows with each candidate taken, so candidates are also
  // held against one another. With /photos existing, the candidates /data, /data/x and /photos
  // give the single conflict /data/x.
  std::vector<std::string> accepted = existing;
  std::vector<std::string> conflicts;
  for (const std::string& candidate : candidates) {
    // A path already in the list is no conflict, even if the list itself holds another that nests
    // with it.
    if (std::find(existing.begin(), existing.end(), candidate) != existing.end()) continue;
    if (NestsWithAnyPath(candidate, accepted)) {
      conflicts.push_back(candidate);
    } else {
      accepted.push_back(candidate);
    }
  }
  return conflicts;
}

// Codes are matched exactly; an empty or unknown one gets the general text at the end.
std::string AdminErrorMessage(std::string_view code) {
  if (code == "dir_outside") return "这个目录不在服务允许访问的范围内";
  if (code == "backup_outside") return "备份目录必须放在这个图库自己的目录里";
  if (code == "bad_path") return "这个路径不能用";
  if (code == "bad_name") return "图库名称不能用";
  if (code == "bad_backup") {
    return "备份设置无效：目标须是绝对路径，用户段只能用字母数字和 . _ -（不能用中文）";
  }
  if (code == "unavailable" || code == "forbidden" || code == "bad_request") {
    return "没有保存成功：请先点左下角「启动服务」，再保存";
  }
  return "没有保存这个图库";
}

// Gives false for an empty text, which has no character to object to, so a caller that needs a
// name has to check for that itself.
bool BackupUserHasInvalidCharacter(std::string_view text) {
  // Every byte of a non-ASCII scalar is outside the allowed set, so a byte
  // walk finds the first offending scalar just as a scalar walk would.
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Fixed ASCII ranges do not depend on the locale, unlike isalnum, and they exclude bytes from
    // 0x80 up whether char is signed or not.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    return !allowed;
  });
}

}  // namespace korvalin::companion::core
