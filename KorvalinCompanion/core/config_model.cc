/*
 * Checks, edits and stores the companion's settings. The folder groups are the source for
 * authorized_roots: adding or removing a folder first makes sure that a group exists, then changes
 * the groups and rebuilds the flat list through MergePaths. EncodeConfigModel and
 * DecodeConfigModel carry both lists to and from JSON as they stand. Decoding neither validates
 * nor normalises, so a caller that needs a usable configuration calls Validate itself.
 */
#include "KorvalinCompanion/core/config_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

constexpr int64_t kMaxPort = 65535;

std::string_view TrimmedOrEmpty(const std::optional<std::string>& value) {
  return value ? base::TrimSpace(*value) : std::string_view();
}

// A group's three keys are required: missing or null fails. Errors name the
// group by its place ("directoryGroups[1]").
base::Result<DirectoryGroup> DecodeGroup(const base::JSON& value, size_t index) {
  // Optionals tell an absent key from an empty value: a "name" of "" is accepted, while no "name"
  // at all fails below.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> root_paths;
  const base::JSONField fields[] = {
      {"id", &id},
      {"name", &name},
      {"rootPaths", base::JSONField::Reader([&](const base::JSON& v, base::JSONTarget t) {
         return base::ReadJSON(v, root_paths.emplace(), t);
       }),
       "[]string"},
  };
  const std::string where = fmt::format("directoryGroups[{}]", index);
  TRY_WRAP(base::ReadJSONObject(value, fields, {"core.DirectoryGroup"}), "{}", where);
  // A null gets through ReadJSONObject, which DecodeConfigModel needs for a null document, so a
  // group has to be tested here.
  if (!value.is_object()) return base::Failf("{}: not an object", where);
  if (!id) return base::Failf("{}.id: missing", where);
  if (!name) return base::Failf("{}.name: missing", where);
  if (!root_paths) return base::Failf("{}.rootPaths: missing", where);
  return DirectoryGroup{
      .id = std::move(*id), .name = std::move(*name), .root_paths = std::move(*root_paths)};
}

base::Result<void> DecodeGroups(const base::JSON& value, std::vector<DirectoryGroup>& groups,
                                base::JSONTarget target) {
  if (!value.is_array()) return std::unexpected(base::JSONTypeError(value, target));
  groups.clear();
  for (size_t i = 0; i < value.size(); ++i) groups.push_back(TRY(DecodeGroup(value[i], i)));
  return {};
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
  // Reached only when `kind` holds a value outside the enum; the switch returns for each named
  // case.
  return "";
}

base::Error ConfigValidationError::ToError() const {
  switch (kind) {
    case Case::kInvalidPort:
      // The text carries the port, as in "端口无效：70000", so ErrInvalidPort goes in as the cause for
      // callers that test the chain. The other two texts have no payload, and their constants
      // serve as they are.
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
  // Both blank means that no backup is wanted, which is valid. An inbox "/in" with a user of
  // spaces fails the next test, since the user trims to nothing.
  if (inbox.empty() && user.empty()) return {};
  if (inbox.empty() || user.empty()) {
    return std::unexpected(ConfigValidationError{.kind = Case::kBackupNeedsBoth});
  }
  if (!base::ValidPathSegment(user)) {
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
  // MergePaths returns a new list, so `roots` can be both argument and target. Groups [/a, /b] and
  // [/b, /c] give /a, /b, /c. With no groups the result is empty, which is why the edits call
  // CreateDefaultGroupIfNeeded first: it saves the current roots in a group.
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
  // Merging into an empty list drops blanks and repeats before anything is touched, so a call with
  // blank paths only does not even make the default group.
  const std::vector<std::string> added = MergePaths({}, paths);
  if (added.empty()) return;
  CreateDefaultGroupIfNeeded();
  NormalizeDirectoryGroups();
  // Tries the wanted group, then the default one; the first match by id ends the search. The
  // insertion after the loop is reached only when groups exist but neither id is among them.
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
  // `path` must not view a string held in authorized_roots or in the groups: the rebuild above has
  // replaced the former, and erasing moves the latter.
  for (DirectoryGroup& group : directory_groups) std::erase(group.root_paths, path);
  NormalizeDirectoryGroups();
}

std::vector<std::string> MergePaths(const std::vector<std::string>& existing,
                                    const std::vector<std::string>& additions) {
  std::vector<std::string> merged;
  for (const auto* list : {&existing, &additions}) {
    for (const std::string& entry : *list) {
      const std::string_view trimmed = base::TrimSpace(entry);
      // The search runs over what is already merged, so repeats within one list go as well: ["/a",
      // " /b "] with ["/b", "", "/c"] gives /a, /b, /c.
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
  // A present but empty string is still written, so that it decodes to a present value again and
  // not to an absent one.
  if (config.backup_inbox) w.Field("backupInbox", *config.backup_inbox);
  if (config.backup_user) w.Field("backupUser", *config.backup_user);
  w.Field("keepRunningAfterQuit", config.keep_running_after_quit)
      .Field("tlsEnabled", config.tls_enabled)
      .Field("resumeServiceAfterUpdate", config.resume_service_after_update);
  w.EndObject();
  return w.Take();
}

base::Result<ConfigModel> DecodeConfigModel(std::string_view text) {
  const base::JSON object = TRY_WRAP(base::ParseJSON(text), "config");
  // Starts from the member defaults, so a key that is not stored leaves, say, port 8765 and TLS
  // on.
  ConfigModel config;
  const base::JSONField fields[] = {
      {"authorizedRoots", base::JSONField::Reader([&](const base::JSON& v, base::JSONTarget t) {
         return base::ReadJSON(v, config.authorized_roots, t);
       }),
       "[]string"},
      {"directoryGroups", base::JSONField::Reader([&](const base::JSON& v, base::JSONTarget t) {
         return DecodeGroups(v, config.directory_groups, t);
       }),
       "[]core.DirectoryGroup"},
      {"dataDir", &config.data_dir},
      {"deviceID", &config.device_id},
      {"instanceName", &config.instance_name},
      {"port", &config.port},
      {"backupInbox", &config.backup_inbox},
      {"backupUser", &config.backup_user},
      {"keepRunningAfterQuit", &config.keep_running_after_quit},
      {"resumeServiceAfterUpdate", &config.resume_service_after_update},
      {"tlsEnabled", &config.tls_enabled},
  };
  // Only types are tested here: a port of -1 decodes, and it is Validate that refuses it.
  TRY_WRAP(base::ReadJSONObject(object, fields, {"core.ConfigModel"}), "config");
  return config;
}

}  // namespace korvalin::companion::core
