// Reading the JSON the catalog stores. The values were written by Go's
// encoder in earlier versions and by base::JSONWriter now; reading follows
// Go's decoder: unknown keys are ignored, null leaves a field at its zero
// value, and a value of the wrong type fails with Go's wording.

#include "internal/base/json_read.h"

#include <string>
#include <string_view>

#include "internal/state/store_internal.h"

namespace korvalin::state::internal {
namespace {

// Has the shape ReadJSONList wants for its elements, so DecodeScanStatus can pass it by name for
// the entries of "roots".
base::Result<void> ReadRootProgress(const base::JSON& value, ScanRootProgress& progress,
                                    base::JSONTarget target) {
  // The table holds pointers into the caller's record, so values land there directly. Its keys
  // must match those WriteJSON uses for a root, which leaves out zero counts; such a field keeps
  // its default of 0.
  const base::JSONField fields[] = {
      {"name", &progress.name},          {"path", &progress.path},
      {"state", &progress.state},        {"processed", &progress.processed, "int"},
      {"total", &progress.total, "int"},
  };
  return base::ReadJSONObject(value, fields, target);
}

// Used by DecodeOrganizeMap for the value of each map entry; the map key is handled outside.
base::Result<void> ReadOrganizeRecord(const base::JSON& value, OrganizeRecord& record,
                                      base::JSONTarget target) {
  const base::JSONField fields[] = {
      {"at", &record.at},
      {"files", &record.files, "int"},
      {"version", &record.version, "int"},
  };
  return base::ReadJSONObject(value, fields, target);
}

}  // namespace

// Parsing checks the syntax and the second step checks the types. Either failure returns early, so
// a partly filled list is not handed out.
base::Result<std::vector<std::string>> DecodeStringList(std::string_view text) {
  const base::JSON parsed = TRY(base::ParseJSON(text));
  std::vector<std::string> list;
  TRY(base::ReadJSON(parsed, list));
  return list;
}

base::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view text) {
  const base::JSON parsed = TRY(base::ParseJSON(text));
  std::map<std::string, std::string> map;
  TRY(base::ReadJSON(parsed, map));
  return map;
}

base::Result<ScanStatus> DecodeScanStatus(std::string_view text) {
  const base::JSON parsed = TRY(base::ParseJSON(text));
  ScanStatus status;
  // These keys mirror the WriteJSON overload for ScanStatus. It omits an empty error, currentRoot,
  // batch and roots, so their absence is normal and leaves the defaults of status in place.
  const base::JSONField fields[] = {
      {"phase", &status.phase},
      {"processed", &status.processed, "int"},
      {"total", &status.total, "int"},
      {"startedAt", &status.started_at},
      {"updatedAt", &status.updated_at},
      {"done", &status.done},
      {"error", &status.error},
      {"currentRoot", &status.current_root},
      {"batch", &status.batch},
      {"roots",
       [&](const base::JSON& roots, base::JSONTarget target) {
         // The lambda captures status by reference, so the table must be used while status is
         // alive, as it is below. Passing target on keeps the position of the list for error
         // texts.
         return base::ReadJSONList(roots, status.roots, target, ReadRootProgress);
       },
       "[]state.ScanRootProgress"},
  };
  TRY(base::ReadJSONObject(parsed, fields, {"state.ScanStatus"}));
  return status;
}

base::Result<std::map<std::string, OrganizeRecord>> DecodeOrganizeMap(std::string_view text) {
  const base::JSON parsed = TRY(base::ParseJSON(text));
  // A failing record fails the whole map: the error returns before any entry reaches the caller.
  std::map<std::string, OrganizeRecord> map;
  TRY(base::ReadJSONMap(parsed, map, {"map[string]state.OrganizeRecord"}, ReadOrganizeRecord));
  return map;
}

}  // namespace korvalin::state::internal
