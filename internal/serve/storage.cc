// The storage facts: free space where uploads land, and the recent upload
// activity.

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <ctime>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/uploads.h"

namespace korvalin::serve {
namespace {

// RFC 3339 in UTC with whole seconds: "2024-05-01T08:30:00Z".
std::string UTCText(std::chrono::system_clock::time_point t) {
  const time_t seconds = static_cast<time_t>(base::UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// `dir`, or the nearest ancestor of it that exists: a library's inbox is
// made by its first upload, and until then lies on its ancestor's volume.
std::string NearestExisting(std::string dir) {
  struct stat st;
  while (::stat(dir.c_str(), &st) != 0) {
    std::string parent = base::PathDir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return dir;
}

}  // namespace

void UploadActivity::Note(std::string path, std::string file, int64_t bytes,
                          std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  ++facts_.received;
  facts_.last_path = std::move(path);
  facts_.last_file = std::move(file);
  facts_.last_bytes = bytes;
  facts_.last_at = now;
}

UploadActivity::Facts UploadActivity::Snapshot(std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  Facts facts = facts_;
  facts.active = facts.last_at && now - *facts.last_at <= kActiveWindow;
  return facts;
}

base::Result<DiskSpace> DiskSpaceOf(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::Os("statfs", path, errno));
  }
  return DiskSpace{
      .free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize),
      .total_bytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize),
  };
}

void Backups::HandleStorage(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<Inbox> inbox = UploadInbox(r);
  const bool enabled = inbox.has_value();
  auto space = DiskSpaceOf(enabled ? NearestExisting(inbox->dir) : thumbnail_dir_);
  if (!space) return httpx::WriteError(w, "读取存储信息失败", 500);
  const auto now = clock_.Now();
  const UploadActivity::Facts facts = activity_.Snapshot(now);
  // A phone of one library must not learn the file names of another.
  const LibraryScope* scope = LibraryScopeFrom(r);
  const bool show_last =
      facts.last_at && (scope == nullptr || WithinDirectories(facts.last_file, scope->roots));

  base::JSONWriter json;
  json.BeginObject()
      .Field("freeBytes", space->free_bytes)
      .Field("totalBytes", space->total_bytes)
      .Field("uploadActive", facts.active && enabled)
      .Field("uploadEnabled", enabled);
  if (show_last) {
    json.Field("uploadLastAt", UTCText(*facts.last_at))
        .Field("uploadLastBytes", facts.last_bytes)
        .Field("uploadLastPath", facts.last_path);
  }
  json.Field("uploadReceived", facts.received).EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
