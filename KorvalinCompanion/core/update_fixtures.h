/*
 * Builds the inputs of an update test: archives, files on disk and signatures. EntriesOf turns a
 * folder into a list of ZipEntry values, and WriteZip writes such a list, or one made by hand, in
 * the order given. A walked file's bytes stay on disk until WriteZip streams them, so the folder
 * has to exist until then. SigningKey signs the bytes a file holds at that moment, so an archive
 * is signed after WriteZip has finished it.
 */
#pragma once

// Test support for the self-update: zip archives written entry by entry
// (hostile ones included), small bundles, and an Ed25519 key pair.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace korvalin::companion::core::fixtures {

struct ZipEntry {
  // kCopy: a file whose bytes are streamed from the file named by `data`.
  enum Kind { kFile, kFolder, kLink, kHardLink, kCopy };
  ZipEntry(std::string path, Kind kind = kFile, std::string data = {}, mode_t mode = 0644)
      : path(std::move(path)), kind(kind), data(std::move(data)), mode(mode) {}

  std::string path;
  Kind kind;
  std::string data;  // a file's bytes, or a link's target
  mode_t mode;
};

// Writes `entries` as a zip archive at `path`, stored without compression.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  // A failed ASSERT_EQ returns from WriteZip alone, which is why it returns void; the calling test
  // carries on unless it checks for the failure.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const ZipEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ZipEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size is set before the header is written, because libarchive takes no more data for
        // an entry than its header declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        // Replaces the entry's own mode: the 0644 default would leave an unpacked folder without
        // search permission.
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::kLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ZipEntry::kCopy:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(std::filesystem::file_size(e.data)));
        break;
      case ZipEntry::kHardLink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == ZipEntry::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    if (e.kind == ZipEntry::kCopy) {
      std::ifstream in(e.data, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      // The last, short read fails but still leaves its bytes in gcount(), so the second condition
      // lets them through. A file of 2.5 MiB gives two full chunks, one of 524288 bytes, then a
      // read of 0 that ends the loop.
      while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        archive_write_data(a, chunk.data(), static_cast<size_t>(in.gcount()));
      }
    }
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory; before that the file is no complete archive.
  archive_write_close(a);
  archive_write_free(a);
}

// The entries of a bundle folder tree on disk, under `prefix` in the archive
// (files, folders and links, modes kept).
inline std::vector<ZipEntry> EntriesOf(const std::string& folder, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::vector<ZipEntry> out;
  // The iterator yields only what lies below the folder, so the folder's own entry is added first.
  out.push_back({prefix, ZipEntry::kFolder});
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = prefix + "/" + fs::relative(it->path(), folder).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // lstat describes the link itself, so a link to a folder is caught here and not by S_ISDIR
    // below.
    if (S_ISLNK(st.st_mode)) {
      out.push_back({rel, ZipEntry::kLink, fs::read_symlink(it->path()).string()});
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back({rel, ZipEntry::kFolder});
    } else {
      // Only the path is kept, so large files are not held in memory. The mask drops the file type
      // and the set-id bits: 0100755 becomes 0755.
      out.push_back(
          {rel, ZipEntry::kCopy, it->path().string(), static_cast<mode_t>(st.st_mode & 0777)});
    }
  }
  return out;
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before chmod runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

inline std::string Base64(const std::string& bytes) {
  // Each started group of three bytes gives four characters, and EVP_EncodeBlock adds a NUL. For
  // 32 bytes that is 4 * 11 + 1 = 45, cut to 44 below, as the returned length leaves out the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A fresh Ed25519 key pair: signs files, and gives its public key as base64.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The object owns key_ and frees it; a copy would free the same key twice.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string PublicKey() const {
    std::string raw(32, '\0');
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    return Base64(raw);
  }

  std::string Sign(const std::string& path) const {
    const std::string message = ReadText(path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the message is signed
    // in one call, which needs the whole file in memory.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string signature(64, '\0');
    size_t size = signature.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return Base64(signature);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The temporary items the update code makes land in a folder of the test's
// own, removed at exit.
class TemporaryFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = korvalin::fixtures::MakeTempDirUntilExit("update_tmp");
    // Runs before the first test; processes started later with this environment inherit the folder
    // too.
    ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
  }
};

}  // namespace korvalin::companion::core::fixtures
