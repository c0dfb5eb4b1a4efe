#pragma once

// The companion's configuration: every setting with which it starts and
// addresses the daemon, as one plain value, with its validation, the rules of
// the owner's folder groups, and its JSON form as kept in user defaults.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// The id and name of the group that holds folders belonging to no other.
inline constexpr std::string_view kDefaultGroupID = "ungrouped";
inline constexpr std::string_view kDefaultGroupName = "未分组";

inline constexpr int64_t kDefaultPort = 8765;

// A named group of photo folders, in the owner's order. Identified by `id`.
// JSON keys "id", "name", "rootPaths", all required.
struct DirectoryGroup {
  std::string id;
  std::string name;  // shown to the owner
  std::vector<std::string> root_paths;

  bool operator==(const DirectoryGroup&) const = default;
};

// Why a configuration cannot start the daemon; the description is what the
// owner sees. Equal when the case and its payload are equal.
struct ConfigValidationError {
  enum class Case {
    kInvalidPort,        // payload: port
    kInvalidBackupUser,  // payload: backup_user, trimmed
    kBackupNeedsBoth,
  };
  Case kind;
  int64_t port = 0;
  std::string backup_user = {};

  // "端口无效：8", "备份用户名仅允许字母、数字、. _ -，最长 64" or
  // "启用备份时须同时设置收件目录与用户名".
  std::string Description() const;
  // The same failure as an Error: the description, with ErrInvalidPort,
  // ErrInvalidBackupUser or ErrBackupNeedsBoth in its chain.
  base::Error ToError() const;

  bool operator==(const ConfigValidationError&) const = default;
};

inline const base::Error ErrInvalidPort = base::Error::Fixed("端口无效");
inline const base::Error ErrInvalidBackupUser =
    base::Error::Fixed("备份用户名仅允许字母、数字、. _ -，最长 64");
inline const base::Error ErrBackupNeedsBoth =
    base::Error::Fixed("启用备份时须同时设置收件目录与用户名");

// ConfigModel is a plain value: copied on assignment, compared field by
// field. The application model holds the one live copy on the main thread.
// The JSON key of each field is the name in its comment.
struct ConfigModel {
  std::vector<std::string> authorized_roots;     // authorizedRoots: one --allow each
  std::vector<DirectoryGroup> directory_groups;  // directoryGroups, in display order
  std::string data_dir;                          // dataDir: "" = the default directory
  std::string device_id;                         // deviceID: "" = the daemon's default
  std::string instance_name;                     // instanceName: "" = the daemon's default
  int64_t port = kDefaultPort;                   // port: the daemon's one listening port
  std::optional<std::string> backup_inbox;       // backupInbox: root of phone backups
  std::optional<std::string> backup_user;        // backupUser: segment under that root
  bool keep_running_after_quit = false;          // keepRunningAfterQuit: launchd agent
  bool resume_service_after_update = false;      // resumeServiceAfterUpdate
  bool tls_enabled = true;                       // tlsEnabled: HTTPS, and https on loopback

  bool operator==(const ConfigModel&) const = default;

  // The first rule the configuration breaks: the port lies outside 1...65535,
  // exactly one of the trimmed backup inbox and user is given, or the trimmed
  // user is longer than 64 characters or holds anything but A-Z a-z 0-9 . _ -.
  // Nothing else is tested.
  [[nodiscard]] std::expected<void, ConfigValidationError> Validate() const;

  // Both backup inbox and user are present and non-blank.
  bool HasBackupTarget() const;

  // Rebuilds `authorized_roots` as the groups' folders in order, trimmed,
  // blank ones and repeats dropped. The groups themselves are unchanged.
  void NormalizeDirectoryGroups();

  // When there are no groups, makes the default group, holding the current
  // `authorized_roots`.
  void CreateDefaultGroupIfNeeded();

  // Files the trimmed, non-blank, new `paths` into the group `group_id`, else
  // into the default group, else into a new default group at the front; then
  // normalises. Blank paths only: nothing changes at all.
  void AddRootPaths(const std::vector<std::string>& paths, std::string_view group_id);

  // Removes `path` (compared exactly, not trimmed) from every group and
  // normalises; a group that loses its last folder stays.
  void RemoveRootPath(std::string_view path);
};

// `existing` followed by `additions`, each trimmed, blank ones and repeats
// dropped, in order.
std::vector<std::string> MergePaths(const std::vector<std::string>& existing,
                                    const std::vector<std::string>& additions);

// The stored JSON form: compact, keys in field order, backupInbox and
// backupUser only when present.
std::string EncodeConfigModel(const ConfigModel& config);

// Reads the stored JSON form. Every key is optional (a missing key or null
// takes the default, and null alone is all defaults); a key of the wrong
// type, or a group without one of its three keys, fails the whole decode.
// Unknown keys are ignored; a null folder in a list reads as "".
base::Result<ConfigModel> DecodeConfigModel(std::string_view json);

}  // namespace korvalin::companion::core
