#pragma once

// Files written so that a crash or a concurrent writer never leaves a torn
// file behind.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace korvalin::base {

// Writes `data` to a unique temporary sibling of `path` (created with
// O_CREAT|O_EXCL and a random suffix), flushes it, then renames it onto
// `path`. The file gets `mode` less the umask, as open(2) gives it. On failure
// the temporary file is removed and `path` is untouched. Errors name Go's
// operations: "open", "write", "sync", "close", "rename".
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Receives a file's bytes piece by piece; a failure stops the writing.
using ByteSink = std::function<Result<void>(std::string_view bytes)>;

// WriteFileAtomic for a file too large to hold whole: `fill` writes the
// bytes through the sink it is given, and its failure is returned as is.
Result<void> WriteFileAtomicFrom(const std::string& path,
                                 const std::function<Result<void>(const ByteSink&)>& fill,
                                 mode_t mode = 0644);

// WriteFileAtomicFrom that leaves the file at `path` as it is (same inode,
// same times) when the bytes `fill` makes are exactly its contents. They are
// compared as they come; at the first difference the part that matched is
// copied from the old file and the rest written after it, so a large file is
// never held whole. Whether the file was written.
Result<bool> WriteFileAtomicIfChangedFrom(const std::string& path,
                                          const std::function<Result<void>(const ByteSink&)>& fill,
                                          mode_t mode = 0644);

// WriteFileAtomic for secrets: the file is exactly 0600 (whatever the umask)
// from its first byte.
Result<void> WriteSecretFile(const std::string& path, std::string_view data);

// Creates a unique temporary file next to `path` ("<dir>/.<base>.<random>.tmp")
// and returns its name and open descriptor; the caller renames or removes it.
struct TempFile {
  std::string path;
  int fd = -1;
};
Result<TempFile> CreateTempSibling(const std::string& path, mode_t mode = 0644);

// Removes the temporaries CreateTempSibling made for `path` that nobody has
// written to for `min_age` (a writer that was killed leaves them behind);
// returns how many went. A missing directory is none.
Result<int> RemoveStaleTempSiblings(const std::string& path, std::chrono::seconds min_age);

// Renames `from` to `to` only when `to` does not exist (renameat2
// RENAME_NOREPLACE, else link + unlink). An existing target gives an error
// for which Is(err, ErrExist) holds.
Result<void> RenameNoReplace(const std::string& from, const std::string& to);

// Creates `path` and its missing parents with `mode`, like Go's os.MkdirAll:
// an existing directory is fine, an existing non-directory is
// "mkdir <path>: not a directory".
Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

// Reads a whole (small) file.
Result<std::string> ReadFile(const std::string& path);

// Reads lines from a file descriptor it does not own, for line protocols over
// pipes. Not thread-safe.
class LineReader {
 public:
  // `name` names the descriptor in read errors ("read <name>: ...").
  LineReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // The next line without its "\n" (or "\r\n"); a last line without a line
  // feed still counts; nullopt at the end of the input. A line longer than
  // `max_line` bytes fails with "bufio.Scanner: token too long".
  Result<std::optional<std::string>> Next(size_t max_line);

 private:
  int fd_;
  std::string name_;
  std::string pending_;  // read but not yet returned
  bool ended_ = false;
};

// `count` bytes from the operating system's secure random source.
Result<std::string> RandomBytes(size_t count);

// 2*`count` lower-case hexadecimal digits from `count` random bytes.
Result<std::string> RandomHex(size_t count);

}  // namespace korvalin::base
