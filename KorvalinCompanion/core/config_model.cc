#include "KorvalinCompanion/core/config_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

using nlohmann::json;

constexpr int64_t kMaxPort = 65535;
constexpr size_t kMaxBackupUserLength = 64;

bool IsBackupUserCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string_view TrimmedOrEmpty(const std::optional<std::string>& value) {
  return value ? base::TrimSpace(*value) : std::string_view();
}

// Decoding. `where` names the value in errors ("directoryGroups[1].name").

// The member `key`, or null when it is missing or JSON null.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<std::string> DecodeString(const json& value, const std::string& where) {
  if (!value.is_string()) return base::Failf("{}: not a string", where);
  return value.get<std::string>();
}

base::Result<std::vector<std::string>> DecodeStrings(const json& value, const std::string& where) {
  if (!value.is_array()) return base::Failf("{}: not a list", where);
  std::vector<std::string> strings;
  strings.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    strings.push_back(TRY(DecodeString(value[i], fmt::format("{}[{}]", where, i))));
  }
  return strings;
}

base::Result<bool> DecodeBool(const json& value, const std::string& where) {
  if (!value.is_boolean()) return base::Failf("{}: not a Boolean", where);
  return value.get<bool>();
}

base::Result<int64_t> DecodeInt(const json& value, const std::string& where) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  return base::Failf("{}: not an integer", where);
}

// A group's three keys are required: missing or null fails.
base::Result<const json*> Required(const json& object, const char* key, const std::string& where) {
  const json* member = Member(object, key);
  if (member == nullptr) return base::Failf("{}.{}: missing", where, key);
  return member;
}

base::Result<DirectoryGroup> DecodeGroup(const json& value, const std::string& where) {
  if (!value.is_object()) return base::Failf("{}: not an object", where);
  const json* id = TRY(Required(value, "id", where));
  const json* name = TRY(Required(value, "name", where));
  const json* root_paths = TRY(Required(value, "rootPaths", where));
  DirectoryGroup group;
  group.id = TRY(DecodeString(*id, where + ".id"));
  group.name = TRY(DecodeString(*name, where + ".name"));
  group.root_paths = TRY(DecodeStrings(*root_paths, where + ".rootPaths"));
  return group;
}

base::Result<std::vector<DirectoryGroup>> DecodeGroups(const json& value) {
  if (!value.is_array()) return base::Fail("directoryGroups: not a list");
  std::vector<DirectoryGroup> groups;
  groups.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    groups.push_back(TRY(DecodeGroup(value[i], fmt::format("directoryGroups[{}]", i))));
  }
  return groups;
}

base::Result<ConfigModel> DecodeObject(const json& object) {
  if (!object.is_object()) return base::Fail("not an object");
  ConfigModel config;
  if (const json* v = Member(object, "authorizedRoots")) {
    config.authorized_roots = TRY(DecodeStrings(*v, "authorizedRoots"));
  }
  if (const json* v = Member(object, "directoryGroups")) {
    config.directory_groups = TRY(DecodeGroups(*v));
  }
  if (const json* v = Member(object, "dataDir")) config.data_dir = TRY(DecodeString(*v, "dataDir"));
  if (const json* v = Member(object, "deviceID")) {
    config.device_id = TRY(DecodeString(*v, "deviceID"));
  }
  if (const json* v = Member(object, "instanceName")) {
    config.instance_name = TRY(DecodeString(*v, "instanceName"));
  }
  if (const json* v = Member(object, "port")) config.port = TRY(DecodeInt(*v, "port"));
  if (const json* v = Member(object, "backupInbox")) {
    config.backup_inbox = TRY(DecodeString(*v, "backupInbox"));
  }
  if (const json* v = Member(object, "backupUser")) {
    config.backup_user = TRY(DecodeString(*v, "backupUser"));
  }
  if (const json* v = Member(object, "keepRunningAfterQuit")) {
    config.keep_running_after_quit = TRY(DecodeBool(*v, "keepRunningAfterQuit"));
  }
  if (const json* v = Member(object, "resumeServiceAfterUpdate")) {
    config.resume_service_after_update = TRY(DecodeBool(*v, "resumeServiceAfterUpdate"));
  }
  if (const json* v = Member(object, "tlsEnabled")) {
    config.tls_enabled = TRY(DecodeBool(*v, "tlsEnabled"));
  }
  return config;
}

}  // namespace

std::string ConfigValidationError::Description() const {
  switch (kind) {
    case Case::kInvalidPort:
      return fmt::format("{}：{}", ErrInvalidPort.Message(), port);
    case Case::kInvalidBackupUser:
      return ErrInvalidBackupUser.Message();
    case Case::kBackupNeedsBoth:
      return ErrBackupNeedsBoth.Message();
  }
  return "";
}

base::Error ConfigValidationError::ToError() const {
  switch (kind) {
    case Case::kInvalidPort:
      return base::Error::WithCause(Description(), ErrInvalidPort);
    case Case::kInvalidBackupUser:
      return ErrInvalidBackupUser;
    case Case::kBackupNeedsBoth:
      return ErrBackupNeedsBoth;
  }
  return ErrInvalidPort;
}

std::expected<void, ConfigValidationError> ConfigModel::Validate() const {
  using Case = ConfigValidationError::Case;
  if (port < 1 || port > kMaxPort) {
    return std::unexpected(ConfigValidationError{.kind = Case::kInvalidPort, .port = port});
  }
  const std::string_view inbox = TrimmedOrEmpty(backup_inbox);
  const std::string_view user = TrimmedOrEmpty(backup_user);
  if (inbox.empty() && user.empty()) return {};
  if (inbox.empty() || user.empty()) {
    return std::unexpected(ConfigValidationError{.kind = Case::kBackupNeedsBoth});
  }
  // Every allowed character is ASCII, so bytes count characters here.
  if (user.size() > kMaxBackupUserLength ||
      !std::all_of(user.begin(), user.end(), IsBackupUserCharacter)) {
    return std::unexpected(
        ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = std::string(user)});
  }
  return {};
}

bool ConfigModel::HasBackupTarget() const {
  return !TrimmedOrEmpty(backup_inbox).empty() && !TrimmedOrEmpty(backup_user).empty();
}

void ConfigModel::NormalizeDirectoryGroups() {
  std::vector<std::string> roots;
  for (const DirectoryGroup& group : directory_groups) roots = MergePaths(roots, group.root_paths);
  authorized_roots = std::move(roots);
}

void ConfigModel::CreateDefaultGroupIfNeeded() {
  if (!directory_groups.empty()) return;
  directory_groups.push_back({.id = std::string(kDefaultGroupID),
                              .name = std::string(kDefaultGroupName),
                              .root_paths = authorized_roots});
}

void ConfigModel::AddRootPaths(const std::vector<std::string>& paths, std::string_view group_id) {
  const std::vector<std::string> added = MergePaths({}, paths);
  if (added.empty()) return;
  CreateDefaultGroupIfNeeded();
  NormalizeDirectoryGroups();
  for (std::string_view target : {group_id, kDefaultGroupID}) {
    auto group = std::find_if(directory_groups.begin(), directory_groups.end(),
                              [&](const DirectoryGroup& g) { return g.id == target; });
    if (group != directory_groups.end()) {
      group->root_paths = MergePaths(group->root_paths, added);
      NormalizeDirectoryGroups();
      return;
    }
  }
  directory_groups.insert(directory_groups.begin(), {.id = std::string(kDefaultGroupID),
                                                     .name = std::string(kDefaultGroupName),
                                                     .root_paths = added});
  NormalizeDirectoryGroups();
}

void ConfigModel::RemoveRootPath(std::string_view path) {
  CreateDefaultGroupIfNeeded();
  NormalizeDirectoryGroups();
  for (DirectoryGroup& group : directory_groups) std::erase(group.root_paths, path);
  NormalizeDirectoryGroups();
}

std::vector<std::string> MergePaths(const std::vector<std::string>& existing,
                                    const std::vector<std::string>& additions) {
  std::vector<std::string> merged;
  for (const auto* list : {&existing, &additions}) {
    for (const std::string& entry : *list) {
      const std::string_view trimmed = base::TrimSpace(entry);
      if (trimmed.empty() || std::find(merged.begin(), merged.end(), trimmed) != merged.end()) {
        continue;
      }
      merged.emplace_back(trimmed);
    }
  }
  return merged;
}

std::string EncodeConfigModel(const ConfigModel& config) {
  base::JSONWriter w;
  w.BeginObject();
  w.Field("authorizedRoots", config.authorized_roots);
  w.Key("directoryGroups").BeginArray();
  for (const DirectoryGroup& group : config.directory_groups) {
    w.BeginObject()
        .Field("id", group.id)
        .Field("name", group.name)
        .Field("rootPaths", group.root_paths)
        .EndObject();
  }
  w.EndArray();
  w.Field("dataDir", config.data_dir)
      .Field("deviceID", config.device_id)
      .Field("instanceName", config.instance_name)
      .Field("port", config.port);
  if (config.backup_inbox) w.Field("backupInbox", *config.backup_inbox);
  if (config.backup_user) w.Field("backupUser", *config.backup_user);
  w.Field("keepRunningAfterQuit", config.keep_running_after_quit)
      .Field("tlsEnabled", config.tls_enabled)
      .Field("resumeServiceAfterUpdate", config.resume_service_after_update);
  w.EndObject();
  return w.Take();
}

base::Result<ConfigModel> DecodeConfigModel(std::string_view text) {
  const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return base::Fail("config: not JSON");
  ConfigModel config = TRY_WRAP(DecodeObject(object), "config");
  return config;
}

}  // namespace korvalin::companion::core
