#include "internal/adminui/records.h"

#include "internal/base/json.h"

namespace korvalin::adminui {
namespace {

void OmitEmpty(base::JSONWriter& json, std::string_view key, std::string_view value) {
  if (!value.empty()) json.Field(key, value);
}

void OmitZero(base::JSONWriter& json, std::string_view key, int64_t value) {
  if (value != 0) json.Field(key, value);
}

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

void WriteJob(base::JSONWriter& json, const DeleteJob& job) {
  json.BeginObject().Field("id", job.id).Field("status", job.status);
  OmitEmpty(json, "owner", job.owner);
  OmitEmpty(json, "libraryID", job.library_id);
  json.Field("createdAt", job.created_at);
  OmitZero(json, "finishedAt", job.finished_at);
  json.Field("targets", job.targets).Field("deleted", job.deleted).Field("failed", job.failed);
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

std::string DeleteJobsJSON(const std::vector<DeleteJob>& jobs) {
  base::JSONWriter json;
  json.BeginObject().Key("jobs").BeginArray();
  for (const DeleteJob& job : jobs) WriteJob(json, job);
  json.EndArray().EndObject();
  return json.Take();
}

}  // namespace korvalin::adminui
