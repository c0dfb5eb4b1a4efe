/*
 * Converts status records between JSON text and C++ structs. Going in, DecodeRecord calls Decode,
 * which parses the text and hands the result to JSONRecord::Read, and that finds the
 * ReadJSONFields overload for the type. Going out, EncodeRecord builds one object with a
 * JSONWriter, and the type of a field selects the Write overload that emits it. Key names are
 * spelled separately on each side, so a renamed or added field must be changed in both to survive
 * a round trip.
 */
#include "KorvalinCompanion/core/status_records.h"

#include <type_traits>

#include "internal/base/json.h"
#include "internal/base/json_read.h"

namespace korvalin::companion::core {

using base::JSONRecord;
using base::Result;

// Each record's fields, in the order failures are looked for. The records
// are found by the shared reader through their namespace, so these live
// outside the unnamed one; `static` keeps them to this file.

static std::string_view JSONRecordName(std::type_identity<DaemonHealth>) { return "DaemonHealth"; }
// TRY returns at the first failure, so a record lacking both "version" and "status" fails on
// "version". The last read's result is returned as the function's own.
static Result<void> ReadJSONFields(const JSONRecord& f, DaemonHealth& out) {
  TRY(f.Required("deviceID", out.device_id));
  TRY(f.Required("version", out.version));
  return f.Required("status", out.status);
}

static std::string_view JSONRecordName(std::type_identity<ScanRootProgress>) {
  return "ScanRootProgress";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ScanRootProgress& out) {
  TRY(f.Required("name", out.name));
  TRY(f.Required("path", out.path));
  TRY(f.Required("state", out.state));
  TRY(f.Optional("processed", out.processed));
  return f.Optional("total", out.total);
}

static std::string_view JSONRecordName(std::type_identity<ScanStatus>) { return "ScanStatus"; }
static Result<void> ReadJSONFields(const JSONRecord& f, ScanStatus& out) {
  TRY(f.Required("phase", out.phase));
  TRY(f.Required("processed", out.processed));
  TRY(f.Required("total", out.total));
  TRY(f.Required("done", out.done));
  TRY(f.Optional("error", out.error));
  TRY(f.Optional("currentRoot", out.current_root));
  TRY(f.Optional("batch", out.batch));
  return f.Optional("roots", out.roots);
}

static std::string_view JSONRecordName(std::type_identity<ScanRootItem>) { return "ScanRootItem"; }
static Result<void> ReadJSONFields(const JSONRecord& f, ScanRootItem& out) {
  TRY(f.Required("name", out.name));
  return f.Required("path", out.path);
}

static std::string_view JSONRecordName(std::type_identity<ScanRootsResponse>) {
  return "ScanRootsResponse";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ScanRootsResponse& out) {
  TRY(f.Required("roots", out.roots));
  // The count is taken as sent and is not compared with the length of `roots`.
  return f.Required("count", out.count);
}

static std::string_view JSONRecordName(std::type_identity<FaceStatus>) { return "FaceStatus"; }
static Result<void> ReadJSONFields(const JSONRecord& f, FaceStatus& out) {
  TRY(f.Required("available", out.available));
  TRY(f.Required("candidates", out.candidates));
  TRY(f.Required("analyzed", out.analyzed));
  TRY(f.Required("pending", out.pending));
  TRY(f.Required("running", out.running));
  return f.Optional("phase", out.phase);
}

static std::string_view JSONRecordName(std::type_identity<StorageStatus>) {
  return "StorageStatus";
}
static Result<void> ReadJSONFields(const JSONRecord& f, StorageStatus& out) {
  TRY(f.Required("freeBytes", out.free_bytes));
  TRY(f.Required("totalBytes", out.total_bytes));
  TRY(f.Required("uploadEnabled", out.upload_enabled));
  // The fields from here on may be missing, so a status with just the three above still reads.
  TRY(f.Optional("uploadReceived", out.upload_received));
  TRY(f.Optional("uploadActive", out.upload_active));
  TRY(f.Optional("uploadLastPath", out.upload_last_path));
  TRY(f.Optional("uploadLastBytes", out.upload_last_bytes));
  return f.Optional("uploadLastAt", out.upload_last_at);
}

static std::string_view JSONRecordName(std::type_identity<ConnectedClient>) {
  return "ConnectedClient";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ConnectedClient& out) {
  TRY(f.Required("id", out.id));
  TRY(f.Required("name", out.name));
  TRY(f.Optional("platform", out.platform));
  TRY(f.Required("remoteAddr", out.remote_addr));
  return f.Required("lastSeenAt", out.last_seen_at);
}

static std::string_view JSONRecordName(std::type_identity<ConnectedClientsResponse>) {
  return "ConnectedClientsResponse";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ConnectedClientsResponse& out) {
  return f.Required("clients", out.clients);
}

static std::string_view JSONRecordName(std::type_identity<ScanTriggerRequest>) {
  return "ScanTriggerRequest";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ScanTriggerRequest& out) {
  // No key is required here, so an empty object is a valid request.
  TRY(f.Optional("roots", out.roots));
  TRY(f.Optional("path", out.path));
  return f.Optional("paths", out.paths);
}

static std::string_view JSONRecordName(std::type_identity<ScanTriggerResponse>) {
  return "ScanTriggerResponse";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ScanTriggerResponse& out) {
  TRY(f.Required("status", out.status));
  return f.Optional("error", out.error);
}

static std::string_view JSONRecordName(std::type_identity<ScanCancelRequest>) {
  return "ScanCancelRequest";
}
static Result<void> ReadJSONFields(const JSONRecord& f, ScanCancelRequest& out) {
  return f.Optional("path", out.path);
}

namespace {

using base::JSON;
using base::JSONRecord;
using base::JSONWriter;
using base::Result;

// Fails either on text that does not parse as JSON or on a value that does not fit the record.
// `out` is handed back only on success, so a half-filled record never reaches the caller.
template <typename T>
Result<T> Decode(std::string_view json) {
  const JSON value = TRY(base::ParseJSON(json));
  T out;
  TRY(JSONRecord::Read(value, out));
  return out;
}

// Writers of the records' fields, absent ones left out.

void Write(JSONWriter& w, std::string_view key, const std::string& value) { w.Field(key, value); }
// With both an integer and a bool overload, a plain int argument is ambiguous and does not
// compile. A string literal would pick the bool one, because pointer to bool is a standard
// conversion and beats building a std::string, so pass values in their exact field type.
void Write(JSONWriter& w, std::string_view key, int64_t value) { w.Field(key, value); }
void Write(JSONWriter& w, std::string_view key, bool value) { w.Field(key, value); }
// For a list of strings this plain function is preferred to the vector template below, the match
// being equal. That matters because the template calls WriteRecord, which has no overload for
// strings.
void Write(JSONWriter& w, std::string_view key, const std::vector<std::string>& value) {
  w.Field(key, value);
}
// Becomes a nested object whose members come out in key order, since std::map iterates sorted: "b"
// inserted before "a" is still written after it.
void Write(JSONWriter& w, std::string_view key, const std::map<std::string, std::string>& value) {
  w.Key(key).BeginObject();
  for (const auto& [name, dir] : value) w.Field(name, dir);
  w.EndObject();
}

// Declared ahead of the templates that call them. Argument-dependent lookup does not reach into
// this unnamed namespace, so a WriteRecord first declared after a template would not be found from
// it.
void WriteRecord(JSONWriter& w, const ScanRootProgress& r);
void WriteRecord(JSONWriter& w, const ScanRootItem& r);
void WriteRecord(JSONWriter& w, const ConnectedClient& r);

// An empty list still writes its key, with an empty array.
template <typename T>
void Write(JSONWriter& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key).BeginArray();
  for (const T& item : list) WriteRecord(w, item);
  w.EndArray();
}

// An absent value writes nothing at all, neither key nor null. Keep this after the other Write
// overloads: its inner call finds just those already declared, and an optional list of records
// needs the vector template above.
template <typename T>
void Write(JSONWriter& w, std::string_view key, const std::optional<T>& value) {
  if (value) Write(w, key, *value);
}

void WriteRecord(JSONWriter& w, const ScanRootProgress& r) {
  w.BeginObject();
  Write(w, "name", r.name);
  Write(w, "path", r.path);
  Write(w, "state", r.state);
  Write(w, "processed", r.processed);
  Write(w, "total", r.total);
  w.EndObject();
}

void WriteRecord(JSONWriter& w, const ScanRootItem& r) {
  w.BeginObject();
  Write(w, "name", r.name);
  Write(w, "path", r.path);
  w.EndObject();
}

void WriteRecord(JSONWriter& w, const ConnectedClient& r) {
  w.BeginObject();
  Write(w, "id", r.id);
  Write(w, "name", r.name);
  Write(w, "platform", r.platform);
  Write(w, "remoteAddr", r.remote_addr);
  Write(w, "lastSeenAt", r.last_seen_at);
  w.EndObject();
}

// Works for the record types that have a WriteRecord, which also lets them serve as list items;
// the others write their object directly in EncodeRecord.
template <typename T>
std::string Encode(const T& record) {
  JSONWriter w;
  WriteRecord(w, record);
  return w.Take();
}

}  // namespace

// Joining both fields keeps equal names under different paths apart: "Photos" at "/a" gives
// "Photos|/a".
std::string ScanRootProgress::Identity() const { return name + "|" + path; }

std::string ScanRootItem::Identity() const { return name + "|" + path; }

// Defines DecodeRecord for one record type by forwarding to Decode, which other files cannot
// reach. A new record needs its own line in the list below, besides its JSONRecordName and
// ReadJSONFields.
#define KORVALIN_DECODE(T)                                 \
  template <>                                              \
  base::Result<T> DecodeRecord<T>(std::string_view json) { \
    return Decode<T>(json);                                \
  }
KORVALIN_DECODE(DaemonHealth)
KORVALIN_DECODE(ScanRootProgress)
KORVALIN_DECODE(ScanStatus)
KORVALIN_DECODE(ScanRootItem)
KORVALIN_DECODE(ScanRootsResponse)
KORVALIN_DECODE(FaceStatus)
KORVALIN_DECODE(StorageStatus)
KORVALIN_DECODE(ConnectedClient)
KORVALIN_DECODE(ConnectedClientsResponse)
KORVALIN_DECODE(ScanTriggerRequest)
KORVALIN_DECODE(ScanTriggerResponse)
KORVALIN_DECODE(ScanCancelRequest)
#undef KORVALIN_DECODE

std::string EncodeRecord(const DaemonHealth& r) {
  JSONWriter w;
  w.BeginObject();
  // Keys go out in the order in which ReadJSONFields reads them, as in the other encoders.
  Write(w, "deviceID", r.device_id);
  Write(w, "version", r.version);
  Write(w, "status", r.status);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const ScanRootProgress& r) { return Encode(r); }

std::string EncodeRecord(const ScanStatus& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "phase", r.phase);
  Write(w, "processed", r.processed);
  Write(w, "total", r.total);
  Write(w, "done", r.done);
  Write(w, "error", r.error);
  Write(w, "currentRoot", r.current_root);
  Write(w, "batch", r.batch);
  Write(w, "roots", r.roots);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const ScanRootItem& r) { return Encode(r); }

std::string EncodeRecord(const ScanRootsResponse& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "roots", r.roots);
  // Written from the field and not from the size of `roots`, so the caller must keep the two in
  // agreement.
  Write(w, "count", r.count);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const FaceStatus& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "available", r.available);
  Write(w, "candidates", r.candidates);
  Write(w, "analyzed", r.analyzed);
  Write(w, "pending", r.pending);
  Write(w, "running", r.running);
  Write(w, "phase", r.phase);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const StorageStatus& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "freeBytes", r.free_bytes);
  Write(w, "totalBytes", r.total_bytes);
  Write(w, "uploadEnabled", r.upload_enabled);
  Write(w, "uploadReceived", r.upload_received);
  Write(w, "uploadActive", r.upload_active);
  Write(w, "uploadLastPath", r.upload_last_path);
  Write(w, "uploadLastBytes", r.upload_last_bytes);
  Write(w, "uploadLastAt", r.upload_last_at);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const ConnectedClient& r) { return Encode(r); }

std::string EncodeRecord(const ConnectedClientsResponse& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "clients", r.clients);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const ScanTriggerRequest& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "roots", r.roots);
  Write(w, "path", r.path);
  Write(w, "paths", r.paths);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const ScanTriggerResponse& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "status", r.status);
  Write(w, "error", r.error);
  w.EndObject();
  return w.Take();
}

std::string EncodeRecord(const ScanCancelRequest& r) {
  JSONWriter w;
  w.BeginObject();
  Write(w, "path", r.path);
  w.EndObject();
  return w.Take();
}

}  // namespace korvalin::companion::core
