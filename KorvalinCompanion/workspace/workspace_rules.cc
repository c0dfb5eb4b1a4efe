/*
 * Derives display texts, comparison keys and yes/no decisions from records the caller passes in;
 * whether a path exists or the service runs also comes in as an argument. The functions keep no
 * state between calls. The Photos import step is the one that writes to its argument: the caller
 * holds that state object and passes it again with each status answer. The phone filter feeds the
 * header signature, and a backup target must have its home shorthand expanded before the refusal
 * check, which accepts absolute paths only. Absent optional records turn into neutral values such
 * as an empty list, zero or an empty string.
 */
#include "KorvalinCompanion/workspace/workspace_rules.h"

#include <time.h>

#include <variant>

#include "internal/base/strings.h"

namespace korvalin::companion::workspace {

std::string_view SectionRawValue(LibrarySection section) {
  switch (section) {
    case LibrarySection::kPhone:
      return "phone";
    case LibrarySection::kFolders:
      return "folders";
    case LibrarySection::kBackup:
      return "backup";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that warns on unhandled enumerators can point here when a section is added.
  return "phone";
}

std::optional<LibrarySection> SectionFromRawValue(std::string_view raw) {
  // The reverse lookup goes through SectionRawValue, so the strings exist in one place. A new
  // section must also be listed in kAllSections, or its raw value would not be recognised here.
  for (LibrarySection section : kAllSections) {
    if (SectionRawValue(section) == raw) return section;
  }
  return std::nullopt;
}

std::string_view SectionTitle(LibrarySection section) {
  switch (section) {
    case LibrarySection::kPhone:
      return "接入手机";
    case LibrarySection::kFolders:
      return "照片目录";
    case LibrarySection::kBackup:
      return "备份设置";
  }
  return "";
}

std::string PairCodeTaskKey(bool running, const std::optional<core::AdminLibrary>& selected) {
  std::string key = running ? "true" : "false";
  key += "-";
  // Without a library the id stays empty but both dashes are written, which gives "false--false"
  // for a stopped service.
  if (selected) key += selected->id;
  key += "-";
  // Only whether a label exists enters the key. Renaming a bound account leaves the key the same,
  // while binding or unbinding changes it.
  key += selected && !selected->BoundAccountLabel().empty() ? "true" : "false";
  return key;
}

std::vector<core::AdminClient> LibraryPhones(const std::optional<core::AdminOverview>& overview,
                                             std::string_view library_id) {
  std::vector<core::AdminClient> phones;
  if (!overview || !overview->clients) return phones;
  for (const core::AdminClient& client : *overview->clients) {
    // The presence test comes first, so a phone without a library id is skipped even when
    // library_id is empty.
    if (client.library_id && *client.library_id == library_id) phones.push_back(client);
  }
  return phones;
}

std::string ConnectionAddress(const std::optional<std::string>& lan_address, int64_t port) {
  return (lan_address ? *lan_address : std::string("—")) + ":" + std::to_string(port);
}

std::string BindingStateText(std::string_view bound_label) {
  if (bound_label.empty()) return "尚未绑定";
  return "已绑定 " + std::string(bound_label);
}

std::string_view QRCaption(bool bound) {
  return bound ? "断线后可再扫 · 点码可刷新 · 约 10 分钟有效"
               : "扫码绑定 · 点码可刷新 · 约 10 分钟有效";
}

std::string PhoneDetailLine(const core::AdminClient& phone) {
  std::string line;
  if (phone.platform) line = *phone.platform;
  if (phone.remote_addr) {
    // The separator depends on the platform being present, so an address alone stands without a
    // leading dot.
    if (phone.platform) line += " · ";
    line += *phone.remote_addr;
  }
  return line;
}

std::string UnbindLabel(const std::vector<core::AdminLibrary>& libraries,
                        std::string_view pending_id,
                        const std::optional<core::AdminLibrary>& selected) {
  for (const core::AdminLibrary& library : libraries) {
    // The first match decides, even when its label is empty. The selected library is consulted
    // only when no listed id equals pending_id.
    if (library.id == pending_id) return library.BoundAccountLabel();
  }
  return selected ? selected->BoundAccountLabel() : std::string();
}

std::string UnbindMessage(std::string_view label) {
  if (label.empty()) {
    return "不会删除本机照片。已绑定的手机会立刻失去访问，需要重新扫码才能再接入。";
  }
  return "不会删除本机照片。将解除与「" + std::string(label) +
         "」的绑定，已连接的手机会立刻失去访问，需要重新扫码才能再接入。";
}

std::string LibraryChipSignature(const std::optional<core::AdminLibrary>& selected,
                                 const std::optional<core::AdminOverview>& overview) {
  if (!selected) return "none";
  std::string signature = selected->id + "#";
  // The signature already holds "<id>#" here, so its emptiness can't tell whether a comma is due;
  // this flag does.
  bool first = true;
  for (const core::AdminClient& phone : LibraryPhones(overview, selected->id)) {
    if (!first) signature += ",";
    first = false;
    signature += phone.remote_addr.value_or("");
    signature += "|";
    signature += std::to_string(phone.last_seen_at.value_or(0));
  }
  return signature;
}

std::vector<WelcomeStep> WelcomeSteps(bool running, bool has_library) {
  std::vector<WelcomeStep> steps = {
      {1, running ? "服务已在运行" : "先启动左侧服务",
       running ? "本机守护进程已就绪，可以新建图库。"
               : "点左下角「启动服务」。还没有照片目录也可以先启动，之后再加。",
       std::nullopt, std::nullopt},
      {2, "用「独立图库」旁的 + 新建图库",
       "每个图库可单独绑手机、单独选照片目录。建库后仍可从侧栏打开本页。", "打开当前图库",
       LibrarySection::kPhone},
      {3, "在「照片目录」里添加文件夹", "把本机相册目录加进图库，再按需整理。", "去照片目录",
       LibrarySection::kFolders},
      {4, "整理目录", "在照片目录页对单个目录或全部目录执行整理，方便手机浏览。", "去整理",
       LibrarySection::kFolders},
      {5, "扫码绑定手机", "服务运行并选中图库后会自动出示二维码；点码可刷新。", "去接入手机",
       LibrarySection::kPhone},
      {6, "按需打开备份设置", "选择本机备份落位并启用后，已配对手机可把照片备份过来。",
       "去备份设置", LibrarySection::kBackup},
  };
  // The steps are built with their buttons and then stripped, so the numbering and texts are the
  // same in both cases. Title and action are cleared together because a button needs both. Step 1
  // has neither from the start.
  if (!has_library) {
    for (WelcomeStep& step : steps) {
      step.action_title.reset();
      step.action.reset();
    }
  }
  return steps;
}

core::DirectoryRowFacts FolderRowFacts(std::string_view path, const core::AdminLibrary& library,
                                       const std::optional<core::ScanRootProgress>& live,
                                       bool path_exists) {
  const std::string standard = core::StandardizedPath(path);
  // Points into library.organize and stays null when no entry matches. It is used only within this
  // call, while the caller's library is alive.
  const core::AdminDirOrganize* entry = nullptr;
  if (library.organize) {
    for (const core::AdminDirOrganize& candidate : *library.organize) {
      // Both sides are standardized, so "/p/trip/./" matches "/p/trip". The first matching entry
      // wins.
      if (core::StandardizedPath(candidate.path) == standard) {
        entry = &candidate;
        break;
      }
    }
  }
  core::DirectoryRowFacts facts;
  facts.path_exists = path_exists;
  if (entry != nullptr) {
    facts.server_state = entry->state;
    facts.finished_at = entry->finished_at.value_or(0);
    facts.time_unknown = entry->time_unknown.value_or(false);
    facts.reason = entry->reason.value_or("");
  }
  if (live) facts.live_state = live->state;
  // Each count falls back on its own: live processed 3 without a live total, next to a stored 7 of
  // 9, gives 3 of 9. A live count of 0 is present and therefore beats the stored one.
  if (live && live->processed) {
    facts.processed = *live->processed;
  } else if (entry != nullptr && entry->processed) {
    facts.processed = *entry->processed;
  }
  if (live && live->total) {
    facts.total = *live->total;
  } else if (entry != nullptr && entry->total) {
    facts.total = *entry->total;
  }
  return facts;
}

std::vector<std::string> DirectoryPaths(const core::AdminLibrary& library) {
  std::vector<std::string> paths;
  if (library.directories) {
    for (const core::AdminLibraryDir& dir : *library.directories) paths.push_back(dir.path);
  }
  return paths;
}

std::string OrganizedTimeText(std::chrono::system_clock::time_point at) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  // POSIX does not require localtime_r to read TZ again, so tzset makes a changed time zone take
  // effect on this call.
  tzset();
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  // tm_mon counts from 0, hence the + 1. Month and day are not padded, hour and minute are.
  snprintf(text, sizeof text, "%d-%d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min);
  return text;
}

std::string FolderTitle(std::string_view path, std::string_view abbreviated) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // Trimming stops at one character, so "/" survives, and the part after its slash is empty. The
  // abbreviated path then serves as the title; an empty path ends here too.
  if (last.empty()) return std::string(abbreviated);
  return std::string(last);
}

std::string RowBadgeText(const core::DirectoryRowState& state) {
  if (const auto* running = std::get_if<core::row::Running>(&state)) {
    return "整理中 " + std::to_string(running->processed) + "/" + std::to_string(running->total);
  }
  if (const auto* organized = std::get_if<core::row::Organized>(&state)) {
    return organized->at ? OrganizedTimeText(*organized->at) : "已整理";
  }
  if (std::holds_alternative<core::row::Interrupted>(state)) return "上次中断";
  if (std::holds_alternative<core::row::Pending>(state)) return "待整理";
  // std::get throws if the state holds another alternative, so a kind added to the variant needs
  // its own test above this line.
  return std::get<core::row::Unavailable>(state).reason;
}

PhotosAccess PhotosAccessFromRaw(int64_t raw) {
  switch (raw) {
    case 0:
      return PhotosAccess::kNotDetermined;
    case 1:
      return PhotosAccess::kRestricted;
    case 3:
      return PhotosAccess::kAuthorized;
    case 4:
      return PhotosAccess::kLimited;
    // Raw 2 lands here together with unknown values, so a value such as 5 reads as denied and
    // converts back to 2.
    default:
      return PhotosAccess::kDenied;
  }
}

int PhotosAccessRaw(PhotosAccess access) {
  switch (access) {
    case PhotosAccess::kNotDetermined:
      return 0;
    case PhotosAccess::kRestricted:
      return 1;
    case PhotosAccess::kDenied:
      return 2;
    case PhotosAccess::kAuthorized:
      return 3;
    case PhotosAccess::kLimited:
      return 4;
  }
  return 2;
}

bool AllowsOrganizing(PhotosAccess access) {
  return access == PhotosAccess::kAuthorized || access == PhotosAccess::kLimited;
}

// An undetermined access is neither refused nor allowed to organise, so negating one predicate
// does not give the other.
bool IsRefused(PhotosAccess access) {
  return access == PhotosAccess::kDenied || access == PhotosAccess::kRestricted;
}

PhotosDescription DescribePhotosSource(bool attached, PhotosAccess access) {
  // Attachment is tested before access, so a source that is not attached never shows a warning,
  // even when access is denied.
  if (!attached) return {"未接入。授权后可整理进本图库；不会把照片库包当普通文件夹扫描。", false};
  switch (access) {
    case PhotosAccess::kNotDetermined:
      return {"已登记接入，尚未完成授权。", false};
    case PhotosAccess::kAuthorized:
      return {"已接入。点「整理」入库；原图按需取回，删除进系统「最近删除」。", false};
    case PhotosAccess::kLimited:
      return {"已接入，但系统只允许访问部分照片。可在「系统设置 → 隐私与安全性 → 照片」中调整。",
              false};
    case PhotosAccess::kDenied:
    case PhotosAccess::kRestricted:
      break;
  }
  return {
      "已登记接入，但还没有照片权限。请到「系统设置 → 隐私与安全性 → 照片」允许 "
      "Korvalin相册伴侣。",
      true};
}

// Works in two stages: first a progress line for a run that may still be going, then, once running
// is reported false, a result line that replaces or clears it. A stop request held in the state
// counts like the server's own cancel phases, so the stopping text appears before the server
// confirms it.
bool ApplySystemPhotosStatus(const core::SystemPhotosStatus& status, PhotosSyncState& state) {
  const int64_t processed = status.processed.value_or(0);
  const int64_t total = status.total.value_or(0);
  const std::string phase = status.phase.value_or("");
  if (phase == "cancelling" || state.stop_requested) {
    state.sync_line = std::string(kPhotosStoppingText);
  } else if (total >= 1) {
    state.sync_line = std::string(kPhotosSyncingText) + " " + std::to_string(processed) + "/" +
                      std::to_string(total);
  } else if (status.running == true) {
    state.sync_line = std::string(kPhotosSyncingText);
  }
  // An absent flag counts as still running; only an explicit false ends the polling.
  if (status.running.value_or(true)) return true;

  // Cancellation is tested before the error, so a stopped run shows its count even if an error
  // came along.
  if (phase == "cancelled" || state.stop_requested) {
    const int64_t n = status.upserted.value_or(0);
    state.sync_line = n >= 1 ? "已停止，已整理 " + std::to_string(n) + " 张（已入库内容保留）"
                             : std::string("已停止整理（已入库内容保留）");
  } else if (status.error && !status.error->empty()) {
    state.row_error = *status.error;
    state.sync_line.reset();
  } else {
    // The first count that is present is used: upserted, then thumb_ok, then processed. An
    // upserted value of 0 is present and ends the search.
    const int64_t n = status.upserted   ? *status.upserted
                      : status.thumb_ok ? *status.thumb_ok
                                        : processed;
    state.sync_line = "已整理 " + std::to_string(n) + " 张（可在手机设备图库查看）";
  }
  // Both flags are cleared only at the end of a run. A stop request left set would make the next
  // run report itself as stopping.
  state.syncing = false;
  state.stop_requested = false;
  return false;
}

bool IsValidBackupUser(std::string_view user) {
  return !user.empty() && user.size() <= 64 && !core::BackupUserHasInvalidCharacter(user);
}

std::string ExpandedBackupTarget(std::string_view text, std::string_view home) {
  std::string target(base::TrimSpace(text));
  if (target == "~") return std::string(home);
  // substr(1) drops the tilde and keeps the slash: "~/B" with home "/home/a" becomes "/home/a/B".
  // A form like "~other/x" is returned unchanged.
  if (target.starts_with("~/")) return std::string(home) + target.substr(1);
  return target;
}

bool IsInsideLibraryDirectories(std::string_view path, const std::vector<std::string>& folders) {
  const std::string standard = core::StandardizedPath(path);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string base = core::StandardizedPath(folder);
    // An empty base would become "/" below and then match every absolute path.
    if (base.empty()) continue;
    if (standard == base) return true;
    // The closing slash limits the prefix test to whole components, so "/p/photos2" is not inside
    // "/p/photos". A base of "/" already ends with one and must not get a second.
    if (!base.ends_with('/')) base += '/';
    if (standard.starts_with(base)) return true;
  }
  return false;
}

// The order fixes which message appears when several checks fail. A target still written as "~/B"
// is refused as not absolute, so expansion has to come first.
std::optional<std::string> BackupSaveRefusal(std::string_view segment, std::string_view target,
                                             bool target_is_directory, bool running) {
  if (!IsValidBackupUser(segment)) return "用户段格式不对：只能用字母、数字和 . _ -，不能用中文";
  if (target.empty()) return "请先选择备份目标目录";
  if (!target.starts_with('/')) return "备份目标须是绝对路径，请点「选择…」挑一个目录";
  if (!target_is_directory) return "备份目标目录不存在，请重新选择";
  if (!running) return "请先点左下角「启动服务」，再保存备份设置";
  return std::nullopt;
}

std::string BackupSuccessText(bool enabled, std::string_view abbreviated_target,
                              bool folder_added) {
  std::string text =
      enabled ? "已保存并启用手机备份 → " + std::string(abbreviated_target)
              : "已保存备份目标 → " + std::string(abbreviated_target) + "（手机备份仍关闭）";
  if (folder_added) text += "；已加入「照片目录」，可切换到该页查看";
  return text;
}

}  // namespace korvalin::companion::workspace
