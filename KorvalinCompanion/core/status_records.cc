#include "KorvalinCompanion/core/status_records.h"

#include <fmt/format.h>

#include <type_traits>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"

namespace korvalin::companion::core {
namespace {

using base::JSON;
using base::JSONTarget;
using base::JSONWriter;
using base::Result;

template <typename T>
Result<void> ReadRecord(const JSON& value, T& out);

// Plain values: exactly their JSON type, never null (the callers have
// settled null already).
Result<void> ReadValue(const JSON& value, std::string& out, JSONTarget target) {
  return base::ReadJSON(value, out, target);
}
Result<void> ReadValue(const JSON& value, int64_t& out, JSONTarget target) {
  return base::ReadJSON(value, out, target);
}
Result<void> ReadValue(const JSON& value, bool& out, JSONTarget target) {
  return base::ReadJSON(value, out, target);
}

// A list fails as a whole on its first bad entry; a null entry is bad too,
// since no entry has a default.
template <typename T>
Result<void> ReadValue(const JSON& value, std::vector<T>& out, JSONTarget target) {
  if (!value.is_array()) return std::unexpected(base::JSONTypeError(value, target));
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const JSON& item = value[i];
    const std::string where = fmt::format("{}[{}]", target.field, i);
    if (item.is_null()) return base::Failf("json: {} is null", where);
    if constexpr (std::is_same_v<T, std::string>) {
      TRY(ReadValue(item, out.emplace_back(), {"string", where}));
    } else {
      // The record's own failure names its field; this says which entry.
      Result<void> read = ReadRecord(item, out.emplace_back());
      if (!read) return std::unexpected(base::Error::Wrap(read.error(), where));
    }
  }
  return {};
}

Result<void> ReadValue(const JSON& value, std::map<std::string, std::string>& out,
                       JSONTarget target) {
  if (!value.is_object()) return std::unexpected(base::JSONTypeError(value, target));
  out.clear();
  for (const auto& [key, item] : value.items()) {
    const std::string where = fmt::format("{}[{}]", target.field, base::Quote(key));
    if (item.is_null()) return base::Failf("json: {} is null", where);
    TRY(ReadValue(item, out[key], {"string", where}));
  }
  return {};
}

// Go's names of the value and record types, as failures print them.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "[]string";
  if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return "map[string]string";
  }
  if constexpr (std::is_same_v<T, std::vector<ScanRootProgress>>) return "[]ScanRootProgress";
  if constexpr (std::is_same_v<T, std::vector<ScanRootItem>>) return "[]ScanRootItem";
  if constexpr (std::is_same_v<T, std::vector<ConnectedClient>>) return "[]ConnectedClient";
  if constexpr (std::is_same_v<T, DaemonHealth>) return "DaemonHealth";
  if constexpr (std::is_same_v<T, ScanRootProgress>) return "ScanRootProgress";
  if constexpr (std::is_same_v<T, ScanStatus>) return "ScanStatus";
  if constexpr (std::is_same_v<T, ScanRootItem>) return "ScanRootItem";
  if constexpr (std::is_same_v<T, ScanRootsResponse>) return "ScanRootsResponse";
  if constexpr (std::is_same_v<T, FaceStatus>) return "FaceStatus";
  if constexpr (std::is_same_v<T, StorageStatus>) return "StorageStatus";
  if constexpr (std::is_same_v<T, ConnectedClient>) return "ConnectedClient";
  if constexpr (std::is_same_v<T, ConnectedClientsResponse>) return "ConnectedClientsResponse";
  if constexpr (std::is_same_v<T, ScanTriggerRequest>) return "ScanTriggerRequest";
  if constexpr (std::is_same_v<T, ScanTriggerResponse>) return "ScanTriggerResponse";
  if constexpr (std::is_same_v<T, ScanCancelRequest>) return "ScanCancelRequest";
}

// The keys of one JSON object, read into one record in its field order, so
// the first failing field is the one reported.
class Fields {
 public:
  Fields(const JSON& object, std::string_view record) : object_(object), record_(record) {}

  template <typename T>
  Result<void> Required(std::string_view key, T& out) const {
    const std::string name = Name(key);
    const auto found = object_.find(key);
    if (found == object_.end()) return base::Failf("json: required field {} is missing", name);
    if (found->is_null()) return base::Failf("json: required field {} is null", name);
    return ReadValue(*found, out, {TypeName<T>(), name});
  }

  template <typename T>
  Result<void> Optional(std::string_view key, std::optional<T>& out) const {
    out.reset();
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return {};
    T value{};
    TRY(ReadValue(*found, value, {TypeName<T>(), Name(key)}));
    out = std::move(value);
    return {};
  }

 private:
  std::string Name(std::string_view key) const { return fmt::format("{}.{}", record_, key); }

  const JSON& object_;
  std::string_view record_;
};

// The object `value` as the record T, or why it is not one.
template <typename T>
Result<Fields> ObjectOf(const JSON& value) {
  if (value.is_null()) return base::Failf("json: {} is null", TypeName<T>());
  if (!value.is_object()) {
    return std::unexpected(base::JSONTypeError(value, {TypeName<T>()}));
  }
  return Fields(value, TypeName<T>());
}

template <>
Result<void> ReadRecord(const JSON& value, DaemonHealth& out) {
  const Fields f = TRY(ObjectOf<DaemonHealth>(value));
  TRY(f.Required("deviceID", out.device_id));
  TRY(f.Required("version", out.version));
  return f.Required("status", out.status);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanRootProgress& out) {
  const Fields f = TRY(ObjectOf<ScanRootProgress>(value));
  TRY(f.Required("name", out.name));
  TRY(f.Required("path", out.path));
  TRY(f.Required("state", out.state));
  TRY(f.Optional("processed", out.processed));
  return f.Optional("total", out.total);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanStatus& out) {
  const Fields f = TRY(ObjectOf<ScanStatus>(value));
  TRY(f.Required("phase", out.phase));
  TRY(f.Required("processed", out.processed));
  TRY(f.Required("total", out.total));
  TRY(f.Required("done", out.done));
  TRY(f.Optional("error", out.error));
  TRY(f.Optional("currentRoot", out.current_root));
  TRY(f.Optional("batch", out.batch));
  return f.Optional("roots", out.roots);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanRootItem& out) {
  const Fields f = TRY(ObjectOf<ScanRootItem>(value));
  TRY(f.Required("name", out.name));
  return f.Required("path", out.path);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanRootsResponse& out) {
  const Fields f = TRY(ObjectOf<ScanRootsResponse>(value));
  TRY(f.Required("roots", out.roots));
  return f.Required("count", out.count);
}

template <>
Result<void> ReadRecord(const JSON& value, FaceStatus& out) {
  const Fields f = TRY(ObjectOf<FaceStatus>(value));
  TRY(f.Required("available", out.available));
  TRY(f.Required("candidates", out.candidates));
  TRY(f.Required("analyzed", out.analyzed));
  TRY(f.Required("pending", out.pending));
  TRY(f.Required("running", out.running));
  return f.Optional("phase", out.phase);
}

template <>
Result<void> ReadRecord(const JSON& value, StorageStatus& out) {
  const Fields f = TRY(ObjectOf<StorageStatus>(value));
  TRY(f.Required("freeBytes", out.free_bytes));
  TRY(f.Required("totalBytes", out.total_bytes));
  TRY(f.Required("uploadEnabled", out.upload_enabled));
  TRY(f.Optional("uploadReceived", out.upload_received));
  TRY(f.Optional("uploadActive", out.upload_active));
  TRY(f.Optional("uploadLastPath", out.upload_last_path));
  TRY(f.Optional("uploadLastBytes", out.upload_last_bytes));
  return f.Optional("uploadLastAt", out.upload_last_at);
}

template <>
Result<void> ReadRecord(const JSON& value, ConnectedClient& out) {
  const Fields f = TRY(ObjectOf<ConnectedClient>(value));
  TRY(f.Required("id", out.id));
  TRY(f.Required("name", out.name));
  TRY(f.Optional("platform", out.platform));
  TRY(f.Required("remoteAddr", out.remote_addr));
  return f.Required("lastSeenAt", out.last_seen_at);
}

template <>
Result<void> ReadRecord(const JSON& value, ConnectedClientsResponse& out) {
  const Fields f = TRY(ObjectOf<ConnectedClientsResponse>(value));
  return f.Required("clients", out.clients);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanTriggerRequest& out) {
  const Fields f = TRY(ObjectOf<ScanTriggerRequest>(value));
  TRY(f.Optional("roots", out.roots));
  TRY(f.Optional("path", out.path));
  return f.Optional("paths", out.paths);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanTriggerResponse& out) {
  const Fields f = TRY(ObjectOf<ScanTriggerResponse>(value));
  TRY(f.Required("status", out.status));
  return f.Optional("error", out.error);
}

template <>
Result<void> ReadRecord(const JSON& value, ScanCancelRequest& out) {
  const Fields f = TRY(ObjectOf<ScanCancelRequest>(value));
  return f.Optional("path", out.path);
}

template <typename T>
Result<T> Decode(std::string_view json) {
  const JSON value = TRY(base::ParseJSON(json));
  T out;
  TRY(ReadRecord(value, out));
  return out;
}

// Writers of the records' fields, absent ones left out.

void Write(JSONWriter& w, std::string_view key, const std::string& value) { w.Field(key, value); }
void Write(JSONWriter& w, std::string_view key, int64_t value) { w.Field(key, value); }
void Write(JSONWriter& w, std::string_view key, bool value) { w.Field(key, value); }
void Write(JSONWriter& w, std::string_view key, const std::vector<std::string>& value) {
  w.Field(key, value);
}
void Write(JSONWriter& w, std::string_view key, const std::map<std::string, std::string>& value) {
  w.Key(key).BeginObject();
  for (const auto& [name, dir] : value) w.Field(name, dir);
  w.EndObject();
}

void WriteRecord(JSONWriter& w, const ScanRootProgress& r);
void WriteRecord(JSONWriter& w, const ScanRootItem& r);
void WriteRecord(JSONWriter& w, const ConnectedClient& r);

template <typename T>
void Write(JSONWriter& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key).BeginArray();
  for (const T& item : list) WriteRecord(w, item);
  w.EndArray();
}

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

template <typename T>
std::string Encode(const T& record) {
  JSONWriter w;
  WriteRecord(w, record);
  return w.Take();
}

}  // namespace

std::string ScanRootProgress::Identity() const { return name + "|" + path; }

std::string ScanRootItem::Identity() const { return name + "|" + path; }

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
