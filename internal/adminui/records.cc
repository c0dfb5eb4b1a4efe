/*
 * Builds the JSON of the administrator API's answers and derives the organise state shown beside a
 * folder. The helpers append to a JSONWriter that the caller passes in, so the order of calls is
 * the order of keys, and every object or array opened must be closed before the next sibling.
 * OverviewJSON and DeleteJobsJSON create the writer themselves and take the finished text from it
 * at the end. Library records share one field writer, whether they are sent alone or as list items
 * with organise states.
 */
#include "internal/adminui/records.h"

#include "internal/base/json.h"

namespace korvalin::adminui {
namespace {

void OmitEmpty(base::JSONWriter& json, std::string_view key, std::string_view value) {
  if (!value.empty()) json.Field(key, value);
}

// A reader cannot tell a left-out key from a zero, so this suits only fields where both mean the
// same.
void OmitZero(base::JSONWriter& json, std::string_view key, int64_t value) {
  if (value != 0) json.Field(key, value);
}

// The key is written even for an empty list, so the page gets [] and not a missing value.
void WritePaths(base::JSONWriter& json, std::string_view key, const std::vector<Path>& paths) {
  json.Key(key).BeginArray();
  for (const Path& p : paths) {
    json.BeginObject();
    OmitEmpty(json, "name", p.name);
    json.Field("path", p.path)
        .Field("writableKnown", p.writable_known)
        .Field("writable", p.writable)
        .EndObject();
  }
  json.EndArray();
}

void WriteScan(base::JSONWriter& json, const ScanStatus& scan) {
  json.Key("scan")
      .BeginObject()
      .Field("phase", scan.phase)
      .Field("processed", scan.processed)
      .Field("total", scan.total)
      .Field("done", scan.done);
  OmitEmpty(json, "error", scan.error);
  json.EndObject();
}

void WriteClients(base::JSONWriter& json, const std::vector<Client>& clients) {
  json.Key("clients").BeginArray();
  for (const Client& c : clients) {
    json.BeginObject().Field("name", c.name);
    OmitEmpty(json, "platform", c.platform);
    OmitEmpty(json, "remoteAddr", c.remote_addr);
    json.Field("lastSeenAt", c.last_seen_at);
    OmitEmpty(json, "libraryId", c.library_id);
    json.EndObject();
  }
  json.EndArray();
}

// Writes no key of its own, because each job is an element of the array that DeleteJobsJSON opens.
void WriteJob(base::JSONWriter& json, const DeleteJob& job) {
  json.BeginObject().Field("id", job.id).Field("status", job.status);
  OmitEmpty(json, "owner", job.owner);
  OmitEmpty(json, "libraryID", job.library_id);
  json.Field("createdAt", job.created_at);
  OmitZero(json, "finishedAt", job.finished_at);
  json.Field("targets", job.targets).Field("deleted", job.deleted).Field("failed", job.failed);
  // Absent progress leaves the key out, while progress that has just begun is written with all its
  // zeros.
  if (job.progress) {
    json.Key("progress")
        .BeginObject()
        .Field("targets", job.progress->targets)
        .Field("processed", job.progress->processed)
        .Field("deleted", job.progress->deleted)
        .Field("failed", job.progress->failed)
        .EndObject();
  }
  json.EndObject();
}

}  // namespace

void WriteLibraryDirs(base::JSONWriter& json, std::string_view key,
                      const std::vector<LibraryDir>& dirs) {
  json.Key(key).BeginArray();
  for (const LibraryDir& dir : dirs) {
    json.BeginObject();
    OmitEmpty(json, "name", dir.name);
    json.Field("path", dir.path).EndObject();
  }
  json.EndArray();
}

namespace {

// Writes into an object the caller has already opened and leaves it open, so WriteLibraryListItem
// can add "organize" to the same object.
void WriteLibraryFields(base::JSONWriter& json, const LibraryUser& l) {
  json.Field("id", l.id).Field("name", l.name);
  WriteLibraryDirs(json, "directories", l.directories);
  json.Field("backupEnabled", l.backup_enabled);
  OmitEmpty(json, "backupInbox", l.backup_inbox);
  OmitEmpty(json, "backupUser", l.backup_user);
  // Written only when true, unlike backupEnabled, which is there in both cases.
  if (l.system_photos_enabled) json.Field("systemPhotosEnabled", true);
  OmitEmpty(json, "boundAccountId", l.bound_account_id);
  OmitEmpty(json, "boundAccountName", l.bound_account_name);
}

// Zero counts vanish: a running folder with 0 of 120 processed has "total" 120 and no "processed",
// which the reader must take as 0.
void WriteDirOrganize(base::JSONWriter& json, const DirOrganize& d) {
  json.BeginObject().Field("path", d.path).Field("state", d.state);
  OmitZero(json, "finishedAt", d.finished_at);
  if (d.time_unknown) json.Field("timeUnknown", true);
  OmitZero(json, "files", d.files);
  OmitZero(json, "processed", d.processed);
  OmitZero(json, "total", d.total);
  OmitEmpty(json, "reason", d.reason);
  json.EndObject();
}

}  // namespace

void WriteLibraryUser(base::JSONWriter& json, const LibraryUser& library) {
  json.BeginObject();
  WriteLibraryFields(json, library);
  json.EndObject();
}

void WriteLibraryListItem(base::JSONWriter& json, const LibraryUser& library,
                          const std::vector<DirOrganize>& organize) {
  json.BeginObject();
  WriteLibraryFields(json, library);
  if (!organize.empty()) {
    json.Key("organize").BeginArray();
    for (const DirOrganize& d : organize) WriteDirOrganize(json, d);
    json.EndArray();
  }
  json.EndObject();
}

// The order of the tests is their precedence: a missing folder outranks live work, live work
// outranks a stored record, and a record outranks the bare catalogue count. Only the fields that
// belong to the chosen state are filled; the others keep their defaults and so drop out of the
// JSON.
DirOrganize DeriveDirOrganize(const DirFact& fact) {
  DirOrganize out{.path = fact.path};
  if (!fact.exists) {
    out.state = "unavailable";
    out.reason = fact.reason.empty() ? "目录已不在原位置（可能被移动）" : fact.reason;
  } else if (fact.live_state == "pending" || fact.live_state == "running") {
    // Work that is still waiting is shown as running too, with whatever counts the daemon gave.
    out.state = "running";
    out.processed = fact.processed;
    out.total = fact.total;
  } else if (fact.live_state == "skipped" || fact.live_state == "cancelled") {
    // Tested before has_record, so a skipped or cancelled run hides an earlier finished one,
    // including its time and file count.
    out.state = "interrupted";
  } else if (fact.has_record) {
    out.state = "done";
    out.finished_at = fact.finished_at;
    out.files = fact.record_files;
  } else if (fact.known_files >= 1) {
    // Files are in the catalogue but no record says when they were organised. With known_files 12
    // the result is "done" with 12 files and an unknown time; 0, or -1 for no root, falls through
    // to "never".
    out.state = "done";
    out.time_unknown = true;
    out.files = fact.known_files;
  } else {
    out.state = "never";
  }
  return out;
}

// The scan object is written even when scan_known is false, so readers must look at "scanKnown"
// before they use it. Likewise "storageKnown" gives a missing "freeBytes" its meaning: when true,
// the value is 0.
std::string OverviewJSON(const Overview& o, std::string_view bearer) {
  base::JSONWriter json;
  json.BeginObject()
      .Field("deviceID", o.device_id)
      .Field("version", o.version)
      .Field("phoneListen", o.phone_listen)
      .Field("adminListen", o.admin_listen)
      .Field("tls", o.tls)
      .Field("cloudBinding", o.cloud_binding);
  WritePaths(json, "allowed", o.allowed);
  WritePaths(json, "scanRoots", o.scan_roots);
  WriteScan(json, o.scan);
  json.Field("scanKnown", o.scan_known).Field("inboxEnabled", o.inbox_enabled);
  OmitEmpty(json, "inboxPath", o.inbox_path);
  OmitEmpty(json, "inboxUser", o.inbox_user);
  json.Field("inboxWritableKnown", o.inbox_writable_known)
      .Field("inboxWritable", o.inbox_writable)
      .Field("storageKnown", o.storage_known);
  OmitZero(json, "freeBytes", o.free_bytes);
  OmitZero(json, "totalBytes", o.total_bytes);
  json.Field("uploadReceived", o.upload_received).Field("uploadActive", o.upload_active);
  WriteClients(json, o.clients);
  json.Field("faceAvailable", o.face_available);
  OmitEmpty(json, "faceModel", o.face_model);
  json.Field("faceCandidates", o.face_candidates)
      .Field("faceAnalyzed", o.face_analyzed)
      .Field("facePending", o.face_pending)
      .Field("faceRunning", o.face_running);
  OmitEmpty(json, "facePhase", o.face_phase);
  OmitEmpty(json, "bearer", bearer);
  json.EndObject();
  return json.Take();
}

// Without jobs the answer is still an object with an empty array, {"jobs":[]}.
std::string DeleteJobsJSON(const std::vector<DeleteJob>& jobs) {
  base::JSONWriter json;
  json.BeginObject().Key("jobs").BeginArray();
  for (const DeleteJob& job : jobs) WriteJob(json, job);
  json.EndArray().EndObject();
  return json.Take();
}

}  // namespace korvalin::adminui
