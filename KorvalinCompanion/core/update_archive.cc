/*
 * Handles a downloaded update from its digest and signature to the unpacked bundle, and works out
 * where the running bundle could be replaced. MatchesSHA256 and MatchesSignature only answer yes
 * or no about a file; unpacking does not call them, so the caller has to ask first. UnpackUpdate
 * makes a fresh temporary folder, has UnpackZip check the whole archive and then extract it, and
 * searches the result for a bundle. The folder it makes is not removed here, on failure either, so
 * RemoveTemporaryItem is for the caller to use.
 */
#include "KorvalinCompanion/core/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

std::string_view Trim(std::string_view text) {
  // The cast matters: isspace is undefined for a negative char, which bytes above 0x7F can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Empty and "." parts are dropped but ".." is kept for the caller to judge: "a//./b/" gives a, b
// and "a/../b" gives a, .., b.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // When no slash is left, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return parts;
}

// Joins the first `count` parts, which must not exceed the parts there are. Together with
// SplitPath it gives one spelling per path, so "a/./l" and "a//l" are the same key in the set of
// links.
std::string JoinPath(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  text = Trim(text);
  // EVP_DecodeBlock works on whole groups of four characters, each giving three bytes.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  // The decoder counts padding as zero bytes, so they are taken off here. A 32-byte key is 44
  // characters with one "=": 33 bytes decoded, less one. A 64-byte signature is 88 characters with
  // "==": 66, less two.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// libarchive's text of its last error; it may have none.
std::string_view ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Owns the libarchive handle and frees it on every return path. Pass it by reference, since a copy
// would free the same handle again.
struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

struct ArchiveWriter {
  struct archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

base::Result<void> OpenZip(ArchiveReader& reader, const std::string& path) {
  // Only zip is enabled, so an archive in another format fails to open or read instead of being
  // unpacked.
  archive_read_support_format_zip(reader.a);
  if (archive_read_open_filename(reader.a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Failf("open archive {}: {}", path, ArchiveError(reader.a));
  }
  return {};
}

// Checks every entry before anything is written, so that a refused archive
// leaves nothing of itself behind.
base::Result<void> CheckEntries(const std::string& archive) {
  ArchiveReader reader;
  TRY(OpenZip(reader, archive));
  // Paths of the symbolic links met so far, in the form JoinPath gives.
  std::set<std::string> links;
  struct archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so reading goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Failf("read archive: {}", ArchiveError(reader.a));
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw ? raw : "";
    if (path.empty() || path[0] == '/')
      return base::Failf("archive entry {} is absolute", base::Quote(path));
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) return base::Failf("archive entry {} has no name", base::Quote(path));
    for (size_t i = 0; i < parts.size(); ++i) {
      // Refused wherever it stands, so "a/../b" fails too although it would stay inside.
      if (parts[i] == "..")
        return base::Failf("archive entry {} leaves the folder", base::Quote(path));
      // Looks at the parents only, not at the full path: for "K.app/l/x" it tries "K.app" and
      // "K.app/l", and an earlier link at either one refuses the entry.
      if (i + 1 < parts.size() && links.contains(JoinPath(parts, i + 1))) {
        return base::Failf("archive entry {} passes through a link", base::Quote(path));
      }
    }
    // Asked before the type, because a hard link can carry the type of an ordinary file.
    if (archive_entry_hardlink(entry) != nullptr) {
      return base::Failf("archive entry {} is a hard link", base::Quote(path));
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target_raw = archive_entry_symlink(entry);
      const std::string target = target_raw ? target_raw : "";
      if (target.empty() || target[0] == '/') {
        return base::Failf("archive link {} points outside the folder", base::Quote(path));
      }
      // Resolve the target from the link's own folder, lexically; a ".."
      // right after another link could climb from wherever that link leads,
      // so it is refused too.
      std::vector<std::string> at(parts.begin(), parts.end() - 1);
      // `at` is the folder reached so far. For a link "K.app/l" to "../..", it starts as K.app,
      // the first ".." empties it and the second finds nothing left to leave, so the link is
      // refused. With "a/l2" already a link, "a/l1" to "l2/.." is refused at the "..", since `at`
      // is then "a/l2".
      for (const std::string& part : SplitPath(target)) {
        if (part == "..") {
          if (at.empty() || links.contains(JoinPath(at, at.size()))) {
            return base::Failf("archive link {} points outside the folder", base::Quote(path));
          }
          at.pop_back();
        } else {
          at.push_back(part);
        }
      }
      links.insert(JoinPath(parts, parts.size()));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return base::Failf("archive entry {} is not a file, folder or link", base::Quote(path));
    }
  }
  return {};
}

// Copies the data of the current entry; end of file here means the end of that entry, not of the
// archive. The buffer belongs to the reader and lasts only until the next read, so each block is
// written at once, at its own offset because a sparse file may have gaps.
base::Result<void> CopyData(struct archive* in, struct archive* out) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int rc = archive_read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return base::Failf("read archive: {}", ArchiveError(in));
    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
      return base::Failf("write: {}", ArchiveError(out));
    }
  }
}

}  // namespace

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // A relative value would depend on the working directory, so it is ignored. Trailing slashes are
  // cut because callers add their own, but a lone "/" is kept.
  if (dir && dir[0] == '/') {
    std::string out = dir;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  return "/tmp";
}

std::string NewUUID() {
  auto bytes = base::RandomBytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\0');
  // Sets the version digit to 4 and keeps the low half: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to the variant 10, so 0xFF becomes 0xBF and this byte's first digit is
  // 8, 9, A or B.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // The dashes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(static_cast<unsigned char>(b[i]) >> 4) & 0xf];
    out += kHex[static_cast<unsigned char>(b[i]) & 0xf];
  }
  return out;
}

std::string TemporaryItemPath(std::string_view prefix, std::string_view suffix) {
  return TemporaryDirectory() + "/" + std::string(prefix) + NewUUID() + std::string(suffix);
}

base::Result<std::string> FileSHA256(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::Error::Os("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot start digest");
  }
  std::vector<char> chunk(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::Os("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n));
  }
  // Sized for the largest digest; the final call sets `size` to the 32 bytes of SHA-256, which
  // become 64 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool MatchesSHA256(const std::string& path, std::string_view expected) {
  const std::string want = base::AsciiLower(Trim(expected));
  if (want.size() != 64) return false;
  auto got = FileSHA256(path);
  // A file that cannot be read counts as a mismatch, so the caller learns nothing of the cause.
  return got && *got == want;
}

bool MatchesSignature(const std::string& path, std::string_view signature_base64,
                      std::string_view public_key_base64) {
  const auto key = DecodeBase64(public_key_base64);
  const auto signature = DecodeBase64(signature_base64);
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), 32),
      EVP_PKEY_free);
  if (!pkey) return false;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Only a regular file has a size that can be relied on for the mapping.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Ed25519 signs the message whole; the archive is mapped, not read into
  // memory.
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  // Mapping zero bytes is an error, so an empty file is verified as an empty message instead.
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named, and it takes the message in one call, not
  // in pieces. Only 1 means valid; both 0 and negative results are failures.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                             64, static_cast<const unsigned char*>(data ? data : ""), size) == 1;
  if (data) ::munmap(data, size);
  return ok;
}

base::Result<void> UnpackZip(const std::string& archive, const std::string& folder) {
  TRY(CheckEntries(archive));
  char real[PATH_MAX];
  // The secure-symlinks option examines the full path of each entry, so a link on the way to
  // `folder` itself would make it refuse. Resolving the folder first avoids that.
  if (!::realpath(folder.c_str(), real)) {
    return std::unexpected(base::Error::Os("realpath", folder, errno));
  }
  const std::string root = real;
  // A reader only moves forward, so the archive is opened again after the check has run through
  // it.
  ArchiveReader reader;
  TRY(OpenZip(reader, archive));
  ArchiveWriter writer;
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                               ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  struct archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Failf("read archive: {}", ArchiveError(reader.a));
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return base::Fail("archive entry has no name");
    const std::string path = root + "/" + name;
    // Only the entry's own path is put under the root; a link's target stays relative, as it was
    // checked.
    archive_entry_set_pathname(entry, path.c_str());
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK) {
      return base::Failf("unpack {}: {}", path, ArchiveError(writer.a));
    }
    if (archive_entry_size(entry) > 0) TRY(CopyData(reader.a, writer.a));
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) {
      return base::Failf("unpack {}: {}", path, ArchiveError(writer.a));
    }
  }
  // Closing also applies the folder times and modes that were held back while files were still
  // being added, so it can fail like any other step.
  if (archive_write_close(writer.a) != ARCHIVE_OK) {
    return base::Failf("unpack: {}", ArchiveError(writer.a));
  }
  return {};
}

// The names are collected and the folder closed before any recursion, so open handles do not pile
// up. A folder that cannot be opened acts as an empty one. Among several bundles on one level the
// first in directory order wins, and that order is not sorted.
std::optional<std::string> FindApplication(const std::string& folder, int depth) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    if (!name.starts_with(".") && name.size() > 4 && name.ends_with(".app")) {
      return folder + "/" + name;
    }
  }
  // This level was searched in full first, so a bundle here wins over one deeper down. With depth
  // 2, folder/a/b/K.app is still found, but nothing below a further level.
  if (depth > 0) {
    for (const std::string& name : names) {
      if (name.starts_with(".")) continue;
      struct stat st {};
      const std::string path = folder + "/" + name;
      // stat follows links, so a linked folder is searched too; the depth limit is what ends a
      // loop of links.
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (auto found = FindApplication(path, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

base::Result<std::string> UnpackUpdate(const std::string& archive) {
  const std::string folder = TemporaryItemPath("korvalin-update-", "");
  TRY(base::MkdirAll(folder, 0700));
  // The detailed reason is dropped in favour of the one fixed error, while a failure to make the
  // folder is passed on as it is.
  if (!UnpackZip(archive, folder)) return std::unexpected(ErrCannotDecodeContent);
  auto bundle = FindApplication(folder, 2);
  if (!bundle) return std::unexpected(ErrCannotDecodeContent);
  return *bundle;
}

std::optional<std::string> InstallLocationOf(const std::string& bundle) {
  std::string path = bundle;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string name = path.substr(slash + 1);
  // The path extension is "app": a name part before it is needed.
  if (name.size() <= 4 || !name.ends_with(".app")) return std::nullopt;
  // For "/K.app" the slash is the first character, and cutting there would leave an empty parent.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  // Replacing a bundle changes entries of its parent folder, so that is where write access is
  // needed.
  if (::access(parent.c_str(), W_OK) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> InstallLocation() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  const std::string exe(buf, static_cast<size_t>(n));
  // The last match is taken, so a program inside a nested bundle yields the inner one.
  const size_t macos = exe.rfind("/Contents/MacOS/");
  if (macos == std::string::npos) return std::nullopt;
  return InstallLocationOf(exe.substr(0, macos));
}

void RemoveTemporaryItem(const std::string& path) {
  // Passing the error code selects the overload that reports failures there instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace korvalin::companion::core
