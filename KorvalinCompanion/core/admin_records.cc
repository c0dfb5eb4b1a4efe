#include "KorvalinCompanion/core/admin_records.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

using nlohmann::json;

class ObjectReader;
void ReadRecord(ObjectReader& r, AdminLibraryDir& d);
void ReadRecord(ObjectReader& r, AdminDirOrganize& o);
void ReadRecord(ObjectReader& r, AdminLibrary& l);
void ReadRecord(ObjectReader& r, AdminPath& p);
void ReadRecord(ObjectReader& r, AdminClient& c);
void ReadRecord(ObjectReader& r, AdminScan& s);
void ReadRecord(ObjectReader& r, AdminOverview& o);
void ReadRecord(ObjectReader& r, LibraryList& l);
void ReadRecord(ObjectReader& r, PairCodeResponse& p);
void ReadRecord(ObjectReader& r, SystemPhotosStatus& s);

// Reads the keys of one JSON object into a record. `where` names the record
// in errors ("users[1]"); the first failure sticks and later reads do nothing.
class ObjectReader {
 public:
  ObjectReader(const json& value, std::string where) : where_(std::move(where)) {
    if (!value.is_object()) {
      Fail("", "not an object");
    } else {
      object_ = &value;
    }
  }

  bool Ok() const { return !error_; }
  base::Result<void> Done() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

  void Required(const char* key, std::string& out) { Read(key, out, true); }
  void Required(const char* key, bool& out) { Read(key, out, true); }
  void Optional(const char* key, bool& out) { Read(key, out, false); }
  template <typename T>
  void Optional(const char* key, std::optional<T>& out) {
    const json* member = Member(key);
    if (member == nullptr) return;
    T value{};
    if (Decode(*member, value, Name(key))) out = std::move(value);
  }
  template <typename T>
  void RequiredList(const char* key, std::vector<T>& out) {
    const json* member = Member(key);
    if (member == nullptr) {
      if (Ok()) Fail(key, "missing");
      return;
    }
    Decode(*member, out, Name(key));
  }

  // Each record type below has an overload, so lists and nested records
  // decode through the same calls.
  bool Decode(const json& value, std::string& out, const std::string& where) {
    if (!value.is_string()) return FailAt(where, "not a string");
    out = value.get<std::string>();
    return true;
  }
  bool Decode(const json& value, bool& out, const std::string& where) {
    if (!value.is_boolean()) return FailAt(where, "not a Boolean");
    out = value.get<bool>();
    return true;
  }
  bool Decode(const json& value, int64_t& out, const std::string& where) {
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return FailAt(where, "integer out of range");
      }
      out = static_cast<int64_t>(value.get<uint64_t>());
      return true;
    }
    if (!value.is_number_integer()) return FailAt(where, "not an integer");
    out = value.get<int64_t>();
    return true;
  }
  template <typename T>
  bool Decode(const json& value, std::vector<T>& out, const std::string& where) {
    if (!value.is_array()) return FailAt(where, "not a list");
    out.clear();
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      const std::string item_where = fmt::format("{}[{}]", where, i);
      // A null element is a missing value, which a list cannot hold.
      if (value[i].is_null()) return FailAt(item_where, "missing");
      if (!Decode(value[i], out.emplace_back(), item_where)) return false;
    }
    return true;
  }
  template <typename Record>
  requires requires(Record r, ObjectReader& reader) { ReadRecord(reader, r); }
  bool Decode(const json& value, Record& out, const std::string& where) {
    ObjectReader nested(value, where);
    ReadRecord(nested, out);
    if (nested.error_) {
      if (!error_) error_ = nested.error_;
      return false;
    }
    return true;
  }

 private:
  template <typename T>
  void Read(const char* key, T& out, bool required) {
    const json* member = Member(key);
    if (member == nullptr) {
      if (required && Ok()) Fail(key, "missing");
      return;
    }
    Decode(*member, out, Name(key));
  }

  const json* Member(const char* key) const {
    if (!Ok() || object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string Name(const char* key) const {
    return where_.empty() ? std::string(key) : where_ + "." + key;
  }

  void Fail(const char* key, const char* what) { FailAt(*key != '\0' ? Name(key) : where_, what); }
  bool FailAt(const std::string& where, const char* what) {
    if (!error_) {
      error_ = base::Error::New(where.empty() ? fmt::format("json: {}", what)
                                              : fmt::format("json: {}: {}", where, what));
    }
    return false;
  }

  const json* object_ = nullptr;
  std::string where_;
  std::optional<base::Error> error_;
};

void ReadRecord(ObjectReader& r, AdminLibraryDir& d) {
  r.Optional("name", d.name);
  r.Required("path", d.path);
}

void ReadRecord(ObjectReader& r, AdminDirOrganize& o) {
  r.Required("path", o.path);
  r.Required("state", o.state);
  r.Optional("finishedAt", o.finished_at);
  r.Optional("timeUnknown", o.time_unknown);
  r.Optional("files", o.files);
  r.Optional("processed", o.processed);
  r.Optional("total", o.total);
  r.Optional("reason", o.reason);
}

void ReadRecord(ObjectReader& r, AdminLibrary& l) {
  r.Required("id", l.id);
  r.Required("name", l.name);
  r.Optional("directories", l.directories);
  r.Optional("backupEnabled", l.backup_enabled);
  r.Optional("backupInbox", l.backup_inbox);
  r.Optional("backupUser", l.backup_user);
  r.Optional("systemPhotosEnabled", l.system_photos_enabled);
  r.Optional("boundAccountId", l.bound_account_id);
  r.Optional("boundAccountName", l.bound_account_name);
  r.Optional("organize", l.organize);
}

void ReadRecord(ObjectReader& r, AdminPath& p) {
  r.Optional("name", p.name);
  r.Required("path", p.path);
  r.Optional("writableKnown", p.writable_known);
  r.Optional("writable", p.writable);
}

void ReadRecord(ObjectReader& r, AdminClient& c) {
  r.Required("name", c.name);
  r.Optional("platform", c.platform);
  r.Optional("remoteAddr", c.remote_addr);
  r.Optional("lastSeenAt", c.last_seen_at);
  r.Optional("libraryId", c.library_id);
}

void ReadRecord(ObjectReader& r, AdminScan& s) {
  r.Optional("phase", s.phase);
  r.Optional("processed", s.processed);
  r.Optional("total", s.total);
  r.Optional("done", s.done);
  r.Optional("error", s.error);
}

void ReadRecord(ObjectReader& r, AdminOverview& o) {
  r.Required("deviceID", o.device_id);
  r.Required("version", o.version);
  r.Required("phoneListen", o.phone_listen);
  r.Required("adminListen", o.admin_listen);
  r.Required("tls", o.tls);
  r.Optional("allowed", o.allowed);
  r.Optional("scanRoots", o.scan_roots);
  r.Optional("scan", o.scan);
  r.Required("inboxEnabled", o.inbox_enabled);
  r.Optional("inboxPath", o.inbox_path);
  r.Optional("inboxUser", o.inbox_user);
  r.Required("storageKnown", o.storage_known);
  r.Optional("freeBytes", o.free_bytes);
  r.Optional("totalBytes", o.total_bytes);
  r.Optional("uploadReceived", o.upload_received);
  r.Optional("clients", o.clients);
  r.Required("faceAvailable", o.face_available);
  r.Optional("facePhase", o.face_phase);
  r.Optional("faceAnalyzed", o.face_analyzed);
  r.Optional("faceCandidates", o.face_candidates);
}

void ReadRecord(ObjectReader& r, LibraryList& l) { r.RequiredList("users", l.users); }

void ReadRecord(ObjectReader& r, PairCodeResponse& p) {
  r.Required("png", p.png);
  r.Required("payload", p.payload);
}

void ReadRecord(ObjectReader& r, SystemPhotosStatus& s) {
  r.Optional("running", s.running);
  r.Optional("phase", s.phase);
  r.Optional("processed", s.processed);
  r.Optional("total", s.total);
  r.Optional("error", s.error);
  r.Optional("upserted", s.upserted);
  r.Optional("thumbOk", s.thumb_ok);
  r.Optional("thumbErr", s.thumb_err);
}

template <typename Record>
base::Result<Record> DecodeRecord(std::string_view text) {
  base::Result<json> value = base::ParseJSON(text);
  if (!value) return std::unexpected(base::Error::Wrap(value.error(), "json"));
  Record record{};
  ObjectReader reader(*value, "");
  ReadRecord(reader, record);
  TRY(reader.Done());
  return record;
}

std::string WorkingDirectory() {
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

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
  if (f.server_state == "running") return row::Running{f.processed, f.total};
  if (f.server_state == "interrupted") return row::Interrupted{};
  if (f.server_state == "done") {
    row::Organized organized;
    if (!f.time_unknown && f.finished_at > 0) {
      organized.at = std::chrono::system_clock::time_point(std::chrono::seconds(f.finished_at));
    }
    return organized;
  }
  return row::Pending{};
}

std::string StandardizedPath(std::string_view path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  return base::CleanPath(WorkingDirectory() + "/" + std::string(path));
}

bool PathsNest(std::string_view a, std::string_view b) {
  const std::string sa = StandardizedPath(a);
  const std::string sb = StandardizedPath(b);
  if (sa == sb) return false;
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
  if (removing) std::erase(existing, *removing);
  for (const std::string& addition : additions) {
    if (std::find(existing.begin(), existing.end(), addition) != existing.end()) continue;
    if (NestsWithAnyPath(addition, existing)) continue;
    existing.push_back(addition);
  }
  return existing;
}

std::vector<std::string> NestedPathConflicts(const std::vector<std::string>& existing,
                                             const std::vector<std::string>& candidates) {
  std::vector<std::string> accepted = existing;
  std::vector<std::string> conflicts;
  for (const std::string& candidate : candidates) {
    if (std::find(existing.begin(), existing.end(), candidate) != existing.end()) continue;
    if (NestsWithAnyPath(candidate, accepted)) {
      conflicts.push_back(candidate);
    } else {
      accepted.push_back(candidate);
    }
  }
  return conflicts;
}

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

bool BackupUserHasInvalidCharacter(std::string_view text) {
  // Every byte of a non-ASCII scalar is outside the allowed set, so a byte
  // walk finds the first offending scalar just as a scalar walk would.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    return !allowed;
  });
}

}  // namespace korvalin::companion::core
