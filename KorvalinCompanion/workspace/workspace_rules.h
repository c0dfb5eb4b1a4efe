#pragma once

// The workspace's rules that need no window: the texts chosen by state, the
// keys and signatures that decide when to refetch or recompute, the facts of
// a folder row, the Photos access states and the progress of a Photos
// import, and the checks of the backup form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/core/status_records.h"
#include "KorvalinCompanion/workspace/shell_bindings.h"

namespace korvalin::companion::workspace {

// ---- Sections ----

inline constexpr LibrarySection kAllSections[] = {LibrarySection::kPhone, LibrarySection::kFolders,
                                                  LibrarySection::kBackup};
// "phone", "folders", "backup".
std::string_view SectionRawValue(LibrarySection section);
// Exactly the three raw values, case-sensitive.
std::optional<LibrarySection> SectionFromRawValue(std::string_view raw);
// "接入手机", "照片目录", "备份设置".
std::string_view SectionTitle(LibrarySection section);

inline constexpr std::string_view kPrivacyNote =
    "照片留在这台机器上，原图通过局域网直连。绑定后的手机只能看到这个图库保存的目录。";

// ---- Pairing and the unbind confirmation ----

// The key of the first-code request: "<running>-<id>-<bound>", for example
// "true-lib1-false"; "false--false" with no library.
std::string PairCodeTaskKey(bool running, const std::optional<core::AdminLibrary>& selected);

// The phones of the overview bound to `library_id`, in list order.
std::vector<core::AdminClient> LibraryPhones(const std::optional<core::AdminOverview>& overview,
                                             std::string_view library_id);

// "<lan or —>:<port>".
std::string ConnectionAddress(const std::optional<std::string>& lan_address, int64_t port);
// "已绑定 <label>" or "尚未绑定".
std::string BindingStateText(std::string_view bound_label);
// The caption under the QR code, by whether the library is bound.
std::string_view QRCaption(bool bound);
// The platform and address of a phone that are present, joined by " · ".
std::string PhoneDetailLine(const core::AdminClient& phone);

// The label the unbind confirmation names: that of the listed library with
// `pending_id`, else that of the selected library, else "".
std::string UnbindLabel(const std::vector<core::AdminLibrary>& libraries,
                        std::string_view pending_id,
                        const std::optional<core::AdminLibrary>& selected);
std::string UnbindMessage(std::string_view label);

inline constexpr std::string_view kUnbindFailedText = "没有解开绑定";

// ---- Header ----

// "none" without a library, else "<id>#" and, joined by ",", one
// "<remoteAddr>|<lastSeenAt>" per phone of that library.
std::string LibraryChipSignature(const std::optional<core::AdminLibrary>& selected,
                                 const std::optional<core::AdminOverview>& overview);

// ---- Welcome page ----

struct WelcomeStep {
  int number = 0;
  std::string title;
  std::string detail;
  std::optional<std::string> action_title;  // present only with a library
  std::optional<LibrarySection> action;     // the section the button opens
};
std::vector<WelcomeStep> WelcomeSteps(bool running, bool has_library);

// ---- Folders ----

// The facts of the folder `path`: its organise entry (compared in standard
// form), the live progress of the current scan and whether a directory
// exists there.
core::DirectoryRowFacts FolderRowFacts(std::string_view path, const core::AdminLibrary& library,
                                       const std::optional<core::ScanRootProgress>& live,
                                       bool path_exists);
// The paths of the library's folders, in order.
std::vector<std::string> DirectoryPaths(const core::AdminLibrary& library);
// "M-d HH:mm" in local time, for example "3-7 09:05".
std::string OrganizedTimeText(std::chrono::system_clock::time_point at);
// The row title: the last path component, else the abbreviated path.
std::string FolderTitle(std::string_view path, std::string_view abbreviated);
// The badge text of a row state.
std::string RowBadgeText(const core::DirectoryRowState& state);

// ---- Photos access ----

enum class PhotosAccess { kNotDetermined, kAuthorized, kLimited, kDenied, kRestricted };
// The platform's raw authorisation value: 0...4 as listed, anything else
// denied.
PhotosAccess PhotosAccessFromRaw(int64_t raw);
int PhotosAccessRaw(PhotosAccess access);
bool AllowsOrganizing(PhotosAccess access);
bool IsRefused(PhotosAccess access);

struct PhotosDescription {
  std::string_view text;
  bool warning = false;
};
PhotosDescription DescribePhotosSource(bool attached, PhotosAccess access);

// The view state of a Photos import run.
struct PhotosSyncState {
  std::optional<std::string> sync_line;
  std::optional<std::string> row_error;
  bool syncing = false;
  bool stop_requested = false;
  bool operator==(const PhotosSyncState&) const = default;
};
inline constexpr std::string_view kPhotosSyncingText = "正在整理系统照片…";
inline constexpr std::string_view kPhotosStoppingText = "正在停止…";
inline constexpr std::string_view kPhotosPollingText = "正在整理系统照片…（查询进度中）";
// Applies one status answer; true while polling goes on.
bool ApplySystemPhotosStatus(const core::SystemPhotosStatus& status, PhotosSyncState& state);

// ---- Backup ----

inline constexpr std::string_view kDefaultBackupUser = "korvalin-inbox";
// 1 to 64 bytes, each an ASCII letter or digit, "-", "." or "_".
bool IsValidBackupUser(std::string_view user);
// `text` trimmed, with a leading "~" or "~/" expanded to `home`.
std::string ExpandedBackupTarget(std::string_view text, std::string_view home);
// Whether `path` is one of `folders` or lies inside one (standard forms).
bool IsInsideLibraryDirectories(std::string_view path, const std::vector<std::string>& folders);

// The first local refusal of a save, or nothing. `target_is_directory`
// tells whether a directory exists at the target.
std::optional<std::string> BackupSaveRefusal(std::string_view segment, std::string_view target,
                                             bool target_is_directory, bool running);
std::string BackupSuccessText(bool enabled, std::string_view abbreviated_target, bool folder_added);

// ---- Texts of the change pipelines ----

inline constexpr std::string_view kHandOverFailedText = "新目录还没交给本地服务";
inline constexpr std::string_view kRestartFailedText = "新目录需要重启服务才能生效，请稍后再试";

}  // namespace korvalin::companion::workspace
