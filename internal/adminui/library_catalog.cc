/*
 * Keeps the libraries in one JSON file and turns console input into values fit to store there. The
 * free functions trim, clean and judge names, paths, backup settings and codes; Create and Save
 * run them before taking mu_, so refused input never reaches the file. Under the lock each
 * operation reads the whole file through ReadLocked, and the two that change something edit the
 * list and pass it to WriteLocked, which also refreshes the token index once that is wanted. Save
 * does not check placement inside the allowed roots; a caller that has such roots runs
 * ValidateLibraryPlacement first.
 */
#include "internal/adminui/library_catalog.h"

#include <algorithm>
#include <set>

#include "internal/adminui/adminui_internal.h"
#include "internal/adminui/json_fields.h"
#include "internal/adminui/store.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::adminui {
namespace {

// Shared by library names, where a breach is an error, and folder names, where it only blanks the
// name.
constexpr size_t kMaxNameRunes = 40;
constexpr size_t kLibraryIDBytes = 8;
// I, O, 0 and 1 are absent, so a code holding one of them fails ValidLinkCode.
constexpr std::string_view kLinkCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr size_t kLinkCodeLength = 8;

// Go's filepath.Rel(root, path) for cleaned paths, asked only whether the
// result stays inside the root.
bool InsideRoot(const std::string& path, const std::string& root) {
  if (path.starts_with('/') != root.starts_with('/')) return false;  // Rel fails
  // "/" needs its own case: it already ends in the separator, so the test below would look for a
  // second slash and refuse "/data".
  if (root == "/") return true;
  if (root == ".") return path != ".." && !path.starts_with("../");
  // The slash test keeps siblings out: with root "/data/pics", "/data/pics/a" is inside but
  // "/data/pics2" is not. The index is in range because a path that starts with the root and
  // differs from it is longer.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

base::Result<void> ReadLibraryUser(const base::JSON& value, LibraryUser& l) {
  // The table holds pointers into `l`, so the values read land directly in the caller's record.
  const base::JSONField fields[] = {
      {"id", &l.id},
      {"name", &l.name},
      internal::DirsField("directories", l.directories, base::UnknownKeys::kIgnore),
      {"backupEnabled", &l.backup_enabled},
      {"backupInbox", &l.backup_inbox},
      {"backupUser", &l.backup_user},
      {"systemPhotosEnabled", &l.system_photos_enabled},
      {"boundAccountId", &l.bound_account_id},
      {"boundAccountName", &l.bound_account_name},
  };
  return base::ReadJSONObject(value, fields, {"adminui.LibraryUser"});
}

// libraries.json as stored: compact, no line feed after it.
std::string EncodeLibraryFile(const std::vector<LibraryUser>& users) {
  base::JSONWriter json;
  json.BeginObject().Key("users").BeginArray();
  for (const LibraryUser& l : users) WriteLibraryUser(json, l);
  json.EndArray().EndObject();
  return json.Take();
}

}  // namespace

// The result points into the caller's vector, which lets Save edit the entry in place. It stays
// valid only while that vector is neither resized nor destroyed.
LibraryUser* LibraryCatalog::FindLibrary(std::optional<std::vector<LibraryUser>>& libraries,
                                         std::string_view id) {
  if (!libraries) return nullptr;
  auto it = std::find_if(libraries->begin(), libraries->end(),
                         [&](const LibraryUser& l) { return l.id == id; });
  return it == libraries->end() ? nullptr : &*it;
}

base::Result<std::string> CleanLibraryName(std::string_view name) {
  std::optional<std::string> cleaned = internal::CleanText(name, 1, kMaxNameRunes);
  if (!cleaned) return std::unexpected(ErrBadLibraryName);
  return std::move(*cleaned);
}

base::Result<std::string> CleanAbs(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  // The explicit length 3 is needed: built from the bare literal, the view would end before the
  // NUL and a path containing one would pass.
  if (trimmed.empty() || trimmed.find_first_of(std::string_view("\r\n\0", 3)) != trimmed.npos ||
      !trimmed.starts_with('/')) {
    return std::unexpected(ErrBadLibraryPath);
  }
  return base::CleanPath(trimmed);
}

base::Result<std::vector<LibraryDir>> CleanLibraryDirs(const std::vector<LibraryDir>& dirs) {
  if (dirs.size() > kMaxLibraryDirs) return std::unexpected(ErrBadLibraryPath);
  std::vector<LibraryDir> out;
  std::set<std::string> seen;
  for (const LibraryDir& dir : dirs) {
    std::string path = TRY(CleanAbs(dir.path));
    // Repeats are compared after cleaning, so "/a/b" and "/a/b/" count as one folder and the entry
    // that came first keeps its name.
    if (!seen.insert(path).second) continue;
    std::string name(base::TrimSpace(dir.name));
    // A display name that breaks the rule is dropped, not refused.
    if (!name.empty()) name = internal::CleanText(name, 1, kMaxNameRunes).value_or("");
    out.push_back({std::move(name), std::move(path)});
  }
  return out;
}

base::Result<CleanedBackup> CleanBackup(bool enabled, std::string_view inbox,
                                        std::string_view user) {
  CleanedBackup out{std::string(base::TrimSpace(inbox)), std::string(base::TrimSpace(user))};
  // Checked even when backup is off, so settings kept for later obey the same rules as active
  // ones.
  if (!out.inbox.empty()) {
    auto cleaned = CleanAbs(out.inbox);
    // CleanAbs reports ErrBadLibraryPath; it is replaced so that the caller can tell a bad inbox
    // from a bad folder.
    if (!cleaned) return std::unexpected(ErrBadBackup);
    out.inbox = std::move(*cleaned);
  }
  if (!out.user.empty() && !base::ValidPathSegment(out.user)) return std::unexpected(ErrBadBackup);
  if (enabled && (out.inbox.empty() || out.user.empty())) return std::unexpected(ErrBadBackup);
  return out;
}

bool DirectoryInside(std::string_view path, const std::vector<std::string>& roots) {
  const std::string cleaned = base::CleanPath(path);
  for (const std::string& root : roots) {
    const std::string_view trimmed = base::TrimSpace(root);
    // Both sides are cleaned before the comparison, because InsideRoot compares plain text and
    // would be misled by "..", doubled slashes or a trailing slash.
    if (!trimmed.empty() && InsideRoot(cleaned, base::CleanPath(trimmed))) return true;
  }
  return false;
}

base::Result<void> ValidateLibraryPlacement(const std::vector<LibraryDir>& dirs,
                                            bool backup_enabled, std::string_view inbox,
                                            const std::vector<std::string>& allowed_roots) {
  // Only the verdict leaves this function. Save cleans the same input again with the same rules,
  // so the paths judged here are the paths stored.
  const std::vector<LibraryDir> cleaned = TRY(CleanLibraryDirs(dirs));
  std::vector<std::string> paths;
  for (const LibraryDir& dir : cleaned) {
    if (!DirectoryInside(dir.path, allowed_roots)) return std::unexpected(ErrDirectoryOutsideAllow);
    paths.push_back(dir.path);
  }
  // A blank inbox is passed over here; with backup on, CleanBackup refuses it during Save.
  if (backup_enabled && !base::TrimSpace(inbox).empty()) {
    auto cleaned_inbox = CleanAbs(inbox);
    if (!cleaned_inbox) return std::unexpected(ErrBadBackup);
    // The inbox is compared with the library's own folders, not with the allowed roots. Those
    // folders have just passed the root check, so the inbox lies inside a root too. A library
    // without folders cannot pass with backup on.
    if (!DirectoryInside(*cleaned_inbox, paths)) return std::unexpected(ErrBackupOutsideLibrary);
  }
  return {};
}

bool ValidLinkCode(std::string_view code) {
  const std::string_view trimmed = base::TrimSpace(code);
  if (trimmed.size() != kLinkCodeLength) return false;
  // Case is folded on the lambda's copy, so the caller's text stays as it was. "abcd2345" passes,
  // while "ABCD1234" fails at the 1.
  return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return kLinkCodeAlphabet.find(c) != std::string_view::npos;
  });
}

// The sibling paths are built from path_, not from the parameter, which has been moved from by
// then. This relies on path_ being declared before them in the class.
LibraryCatalog::LibraryCatalog(std::string libraries_path)
    : path_(std::move(libraries_path)),
      pairing_path_(base::PathJoin(base::PathDir(path_), kPairingFileName)),
      grants_path_(base::PathJoin(base::PathDir(path_), kGrantsFileName)) {}

// The caller holds mu_. A missing file gives nullopt, not an error: List and Create take it as an
// empty list, and FindLibrary as no match.
base::Result<std::optional<std::vector<LibraryUser>>> LibraryCatalog::ReadLocked() {
  std::optional<std::string> text = TRY(internal::ReadIfExists(path_));
  if (!text) return std::nullopt;
  return TRY(internal::ReadListFile<LibraryUser>(*text, "users", "[]adminui.LibraryUser",
                                                 ReadLibraryUser));
}

base::Result<void> LibraryCatalog::WriteLocked(const std::vector<LibraryUser>& libraries) {
  // The result is held back, not returned at once, so that a wanted index is rebuilt even after a
  // failed write.
  auto written = WriteSecretFile(path_, EncodeLibraryFile(libraries));
  // Before the write returns: the next request sees what was written.
  if (index_wanted_.load(std::memory_order_acquire)) RebuildIndexLocked();
  return written;
}

base::Result<std::vector<LibraryUser>> LibraryCatalog::List() {
  std::lock_guard lock(mu_);
  return TRY(ReadLocked()).value_or(std::vector<LibraryUser>{});
}

base::Result<LibraryUser> LibraryCatalog::Create(std::string_view name) {
  std::string cleaned = TRY(CleanLibraryName(name));
  std::lock_guard lock(mu_);
  std::vector<LibraryUser> libraries = TRY(ReadLocked()).value_or(std::vector<LibraryUser>{});
  // Counted under the same lock as the write, so two simultaneous calls cannot both take the last
  // place.
  if (libraries.size() >= kMaxLibraries) return std::unexpected(ErrTooManyLibraries);
  // A failure of the random source returns from here, before the list or the file has changed.
  // Names may repeat; libraries are looked up by id.
  LibraryUser created{.id = "lib_" + TRY(base::RandomHex(kLibraryIDBytes)),
                      .name = std::move(cleaned)};
  libraries.push_back(created);
  TRY(WriteLocked(libraries));
  return created;
}

base::Result<LibraryUser> LibraryCatalog::Save(const LibraryUser& library) {
  std::string name = TRY(CleanLibraryName(library.name));
  std::vector<LibraryDir> dirs = TRY(CleanLibraryDirs(library.directories));
  CleanedBackup backup =
      TRY(CleanBackup(library.backup_enabled, library.backup_inbox, library.backup_user));
  std::lock_guard lock(mu_);
  std::optional<std::vector<LibraryUser>> libraries = TRY(ReadLocked());
  LibraryUser* stored = FindLibrary(libraries, library.id);
  if (stored == nullptr) return std::unexpected(ErrLibraryNotFound);
  // The binding fields are deliberately not among these assignments: values for them in `library`
  // are ignored and the stored ones survive.
  stored->name = std::move(name);
  stored->directories = std::move(dirs);
  stored->backup_enabled = library.backup_enabled;
  stored->backup_inbox = std::move(backup.inbox);
  stored->backup_user = std::move(backup.user);
  stored->system_photos_enabled = library.system_photos_enabled;
  TRY(WriteLocked(*libraries));
  // Returns the record as stored, which can differ from the input after trimming and dropped
  // repeats.
  return *stored;
}

base::Result<LibraryUser> LibraryCatalog::CheckCode(std::string_view id, std::string_view code) {
  // Only the form of the code is tested; it is not compared with the codes issued for pairing.
  if (!ValidLinkCode(code)) return std::unexpected(ErrBadLinkCode);
  std::lock_guard lock(mu_);
  std::optional<std::vector<LibraryUser>> libraries = TRY(ReadLocked());
  LibraryUser* found = FindLibrary(libraries, id);
  if (found == nullptr) return std::unexpected(ErrLibraryNotFound);
  return *found;
}

std::optional<LibraryUser> LibraryCatalog::LibraryByID(std::string_view id) {
  std::lock_guard lock(mu_);
  auto libraries = ReadLocked();
  // A read failure, a missing file and an unknown id all end as null here, so callers cannot tell
  // them apart.
  LibraryUser* found = libraries ? FindLibrary(*libraries, id) : nullptr;
  if (found == nullptr) return std::nullopt;
  return std::move(*found);
}

}  // namespace korvalin::adminui
