#pragma once

// The libraries of the daemon (libraries.json), the pairing codes that let a
// phone join one (library-pairing.json) and the library tokens issued to
// paired phones (library-grants.json), with every rule a value must pass
// before it is stored.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/adminui/records.h"
#include "internal/base/error.h"
#include "internal/serve/library_access.h"

namespace korvalin::adminui {

// Refusals of the catalog, matched by identity; the API answers each with its
// own code and never shows the text.
inline const base::Error ErrBadLibraryName = base::Error::Fixed("adminui: bad library name");
inline const base::Error ErrBadLibraryPath = base::Error::Fixed("adminui: bad library path");
inline const base::Error ErrBadBackup = base::Error::Fixed("adminui: bad backup");
inline const base::Error ErrBadLinkCode = base::Error::Fixed("adminui: bad link code");
inline const base::Error ErrLibraryNotFound = base::Error::Fixed("adminui: library not found");
inline const base::Error ErrTooManyLibraries = base::Error::Fixed("adminui: too many libraries");
inline const base::Error ErrDirectoryOutsideAllow =
    base::Error::Fixed("adminui: directory outside allow");
inline const base::Error ErrBackupOutsideLibrary =
    base::Error::Fixed("adminui: backup outside library");
// Refusals of pairing, seen by the LAN server's pairing endpoints.
inline const base::Error ErrPairingCodeInvalid =
    base::Error::Fixed("adminui: pairing code invalid");
inline const base::Error ErrPairRejected = base::Error::Fixed("adminui: pair rejected");
inline const base::Error ErrBadAccount = base::Error::Fixed("adminui: bad account");

// Files of the data directory.
inline constexpr std::string_view kLibrariesFileName = "libraries.json";
inline constexpr std::string_view kPairingFileName = "library-pairing.json";
inline constexpr std::string_view kGrantsFileName = "library-grants.json";

inline constexpr size_t kMaxLibraries = 20;
// Counted before repeated folders are dropped.
inline constexpr size_t kMaxLibraryDirs = 32;
inline constexpr std::chrono::seconds kPairingCodeLifetime{600};

// Trimmed, 1 to 40 code points, no control character; else ErrBadLibraryName.
base::Result<std::string> CleanLibraryName(std::string_view name);

// Trimmed, absolute, without CR, LF or NUL, lexically cleaned (links are not
// followed, the folder need not exist); else ErrBadLibraryPath.
base::Result<std::string> CleanAbs(std::string_view path);

// At most 32 entries, each path cleaned, repeats dropped (first one kept);
// a folder name that fails the name rule is kept empty. Errors:
// ErrBadLibraryPath.
base::Result<std::vector<LibraryDir>> CleanLibraryDirs(const std::vector<LibraryDir>& dirs);

struct CleanedBackup {
  std::string inbox;
  std::string user;
};
// Trimmed; a non-empty inbox must be a clean absolute path and a non-empty
// user segment 1 to 64 of A-Z a-z 0-9 . _ -; both are required when backup
// is on. Errors: ErrBadBackup.
base::Result<CleanedBackup> CleanBackup(bool enabled, std::string_view inbox,
                                        std::string_view user);

// Whether the folders lie inside the allowed roots and an enabled backup
// inbox inside one of the folders. Errors: those of CleanLibraryDirs,
// ErrDirectoryOutsideAllow, ErrBadBackup, ErrBackupOutsideLibrary.
base::Result<void> ValidateLibraryPlacement(const std::vector<LibraryDir>& dirs,
                                            bool backup_enabled, std::string_view inbox,
                                            const std::vector<std::string>& allowed_roots);

// Lexically, byte for byte: `path` is one of `roots` or below one. A root
// that is blank contains nothing; "/" contains every absolute path.
bool DirectoryInside(std::string_view path, const std::vector<std::string>& roots);

// 8 characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" after trimming and
// upper-casing.
bool ValidLinkCode(std::string_view code);

// LibraryCatalog owns the three library files of a data directory. Every
// operation reads the files afresh and writes them whole (through a
// temporary file and a rename) before it returns; the pairing codes are
// kept in memory after their first use. Thread-safe: one mutex serialises
// every operation.
//
// Phone requests are authorised from TryTokenView instead: an immutable
// index of every token in force, swapped whole. Once the first request asks
// for it, a thread of the catalog builds it and rebuilds it whenever either
// file changes (an inotify watch, and a re-read every few seconds for what
// no watch sees, such as a folder's link moved); every write of the catalog
// rebuilds it before the write returns, so a token revoked or a folder
// saved through the console counts for the very next request.
class LibraryCatalog {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // `libraries_path` is libraries.json; the other two files sit beside it.
  // Reads nothing yet.
  explicit LibraryCatalog(std::string libraries_path);
  ~LibraryCatalog();
  LibraryCatalog(const LibraryCatalog&) = delete;
  LibraryCatalog& operator=(const LibraryCatalog&) = delete;

  // The libraries in file order; none while the file does not exist.
  base::Result<std::vector<LibraryUser>> List();
  // A new library without folders. Errors: ErrBadLibraryName,
  // ErrTooManyLibraries, file and random-source failures.
  base::Result<LibraryUser> Create(std::string_view name);
  // Replaces the name, folders, backup settings and Photos flag of the
  // library with `library.id`; its binding stays. Errors: the rules' own,
  // ErrLibraryNotFound, file failures.
  base::Result<LibraryUser> Save(const LibraryUser& library);
  // The library when `code` has the form of a link code. Errors:
  // ErrBadLinkCode (the file is not read then), ErrLibraryNotFound.
  base::Result<LibraryUser> CheckCode(std::string_view id, std::string_view code);
  // The library read afresh; none when it or the file is missing or unreadable.
  std::optional<LibraryUser> LibraryByID(std::string_view id);

  // ---- Pairing: codes, bindings and library tokens.
  struct Pairing {
    std::string code;
    LibraryUser library;
  };
  // The library's live code (unless `rotate`), else a new one that replaces
  // it, valid for 10 minutes and saved before this returns.
  base::Result<Pairing> IssuePairing(std::string_view library_id, bool rotate, TimePoint now);
  // What pairing would do; changes nothing.
  base::Result<serve::PairStatusAnswer> PairStatus(std::string_view library_id,
                                                   std::string_view code,
                                                   std::string_view account_id, TimePoint now);
  // Binds the account to the library and returns its token, spending the
  // library's codes; "libraryTaken" comes with ErrPairRejected.
  serve::PairAnswer Pair(std::string_view library_id, std::string_view code,
                         std::string_view account_id, std::string_view account_name, TimePoint now);
  // Frees the library; its tokens and its pairing codes stop working at once.
  base::Result<void> Unbind(std::string_view library_id);

  // The token's library while it is still bound to the grant's account;
  // every failure is "not found".
  serve::LibraryTokenScope ScopeForToken(std::string_view token);
  serve::LibraryGrant LibraryGrantForToken(std::string_view token);
  bool SystemPhotosForToken(std::string_view token);
  // ScopeForToken and SystemPhotosForToken from the token index, without a
  // lock or a read: kUnknown until the index is first built, and while the
  // files could not be read.
  serve::TokenView TryTokenView(std::string_view token);

 private:
  struct LivePairing {
    std::string library_id;
    TimePoint expires;
  };
  struct Grant {
    std::string library_id;
    std::string account_id;
    std::string token;
  };

  // The library with `id` among `libraries`; null when none or no file.
  static LibraryUser* FindLibrary(std::optional<std::vector<LibraryUser>>& libraries,
                                  std::string_view id);

  // The libraries; none when the file does not exist.
  base::Result<std::optional<std::vector<LibraryUser>>> ReadLocked();
  base::Result<void> WriteLocked(const std::vector<LibraryUser>& libraries);
  base::Result<std::vector<Grant>> ReadGrantsLocked();
  base::Result<void> WriteGrantsLocked(const std::vector<Grant>& grants);
  // Loads library-pairing.json on first use.
  base::Result<void> EnsureCodesLocked();
  base::Result<void> SaveCodesLocked();
  // Forgets every code of the library, on disk too.
  base::Result<void> RetireCodesLocked(std::string_view library_id);
  // The libraries, once `code` is a live code of `library_id`.
  base::Result<std::vector<LibraryUser>> UsersForPairLocked(std::string_view library_id,
                                                            std::string_view code, TimePoint now);
  // The library the token's grant is in force for.
  std::optional<LibraryUser> BoundLibraryLocked(std::string_view token);

  // A file as stat saw it; a rewrite (a new file renamed over it) changes it.
  struct FileStamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static FileStamp StampOf(const std::string& path);
  // The library `token`'s grant is in force for, among what was read.
  static const LibraryUser* BoundIn(const std::vector<Grant>& grants,
                                    const std::vector<LibraryUser>& libraries,
                                    std::string_view token);

  // Every grant's token with the answer it gets, in the grants' order (the
  // first grant with a token decides, as in ScopeForToken).
  struct TokenIndex {
    struct Entry {
      std::string token;
      serve::TokenView view;  // kLibrary, or kNotLibrary for a grant not in force
      friend bool operator==(const Entry&, const Entry&) = default;
    };
    bool readable = false;  // both files read (or absent); else nothing is known
    std::vector<Entry> entries;
    friend bool operator==(const TokenIndex&, const TokenIndex&) = default;
  };
  // Reads both files and publishes the index they give, when it differs
  // from the published one.
  void RebuildIndexLocked();
  // The published index, from a copy this thread keeps while the generation
  // stays the same: a lookup then takes no lock and writes no memory that
  // other threads read. Only the first lookup of a thread after a change
  // copies the new index, under `index_mu_`.
  std::shared_ptr<const TokenIndex> CurrentIndex() const;
  // Starts the watching thread, which builds the first index.
  void StartWatching();
  // The watching thread: rebuilds the index on every change of the files
  // until `stop_fd_` is signalled; `inotify_fd` is -1 without a watch.
  void WatchFiles(int inotify_fd);

  const std::string path_;
  const std::string pairing_path_;
  const std::string grants_path_;

  std::mutex mu_;
  std::optional<std::map<std::string, LivePairing>> codes_;  // guarded by mu_; by code

  std::atomic<bool> index_wanted_{false};  // once set, every write rebuilds the index
  // The files' stamps when the index was last built, taken before reading.
  FileStamp indexed_libraries_;              // guarded by mu_
  FileStamp indexed_grants_;                 // guarded by mu_
  std::shared_ptr<const TokenIndex> built_;  // guarded by mu_; the published index
  mutable std::mutex index_mu_;
  std::shared_ptr<const TokenIndex> published_;  // guarded by index_mu_
  // A process-wide unique number per published index; a thread's copy is
  // current while this still holds its number.
  std::atomic<uint64_t> index_generation_{0};
  std::atomic<bool> watch_started_{false};
  int stop_fd_ = -1;  // an eventfd, made with the watching thread
  std::thread watcher_;
};

}  // namespace korvalin::adminui
