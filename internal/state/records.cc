// The records' JSON. These bytes are stored (scan status, organise records)
// and sent to phones (content entries): keys, their order and the omit rules
// are fixed.

#include "internal/state/records.h"

#include "internal/base/json.h"

namespace korvalin::state {

// Returns either a literal or the argument itself, so the result must not outlive the text passed
// in. A role that is not blank comes back untrimmed: " raw" stays " raw".
std::string_view RoleOrStill(std::string_view role) {
  // Go's ASCII white space: a role of blanks is no role.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  if (role.find_first_not_of(kSpace) == std::string_view::npos) return "still";
  return role;
}

void WriteJSON(base::JSONWriter& out, const ContentEntry& entry) {
  out.BeginObject();
  out.Field("remoteAssetID", entry.remote_asset_id);
  out.Field("filename", entry.filename);
  // Zero dimensions are left out, whereas sha256 below is written even when empty, so a reader can
  // count on that key.
  if (entry.width != 0) out.Field("width", entry.width);
  if (entry.height != 0) out.Field("height", entry.height);
  out.Field("sha256", entry.sha256);
  out.Field("resourceType", entry.resource_type);
  if (!entry.revision.empty()) out.Field("revision", entry.revision);
  out.EndObject();
}

// Writes a complete object, so it can stand as an array element in the status below. Its counts
// are dropped at 0.
void WriteJSON(base::JSONWriter& out, const ScanRootProgress& progress) {
  out.BeginObject();
  out.Field("name", progress.name);
  out.Field("path", progress.path);
  out.Field("state", progress.state);
  if (progress.processed != 0) out.Field("processed", progress.processed);
  if (progress.total != 0) out.Field("total", progress.total);
  out.EndObject();
}

void WriteJSON(base::JSONWriter& out, const ScanStatus& status) {
  out.BeginObject();
  out.Field("phase", status.phase);
  // Unlike a root's counts, these are written at 0 too, so a scan that has just begun still shows
  // both keys.
  out.Field("processed", status.processed);
  out.Field("total", status.total);
  out.Field("startedAt", status.started_at);
  out.Field("updatedAt", status.updated_at);
  out.Field("done", status.done);
  if (!status.error.empty()) out.Field("error", status.error);
  if (!status.current_root.empty()) out.Field("currentRoot", status.current_root);
  if (!status.batch.empty()) out.Field("batch", status.batch);
  // Without roots the key is missing altogether, not an empty array; DecodeScanStatus then leaves
  // its list empty.
  if (!status.roots.empty()) {
    out.Key("roots").BeginArray();
    for (const ScanRootProgress& root : status.roots) WriteJSON(out, root);
    out.EndArray();
  }
  out.EndObject();
}

// Nothing is omitted here: a default record is written with all three keys at 0.
void WriteJSON(base::JSONWriter& out, const OrganizeRecord& record) {
  out.BeginObject();
  out.Field("at", record.at);
  out.Field("files", record.files);
  out.Field("version", record.version);
  out.EndObject();
}

}  // namespace korvalin::state
