// Feeds arbitrary bytes to the unpacker as a zip archive: whatever it
// writes must stay inside the unpack folder, links included.

#include <archive.h>
#include <archive_entry.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "KorvalinCompanion/core/update_archive.h"

// libFuzzer calls this many times in one process, so the output folder is rebuilt for each input.
// An escape is reported by aborting, which the fuzzer records as a crash along with its input; a
// refusal by UnpackZip is a normal result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  using namespace korvalin::companion::core;
  // One folder for the whole run, removed at exit.
  static const struct Root {
    Root() {
      path = fs::temp_directory_path() / "korvalin-unpack-fuzz-XXXXXX";
      // mkdtemp replaces the X characters in place, so the string then holds the real name.
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    std::string path;
  } kRoot;
  const std::string& root = kRoot.path;
  const std::string zip = root + "/in.zip";
  const std::string folder = root + "/out";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directory(folder);
  std::ofstream(zip, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)UnpackZip(zip, folder);  // refusals are fine; escapes are not
  char real_folder[PATH_MAX];
  // Links are resolved to real paths below, so the folder has to be in the same form to compare.
  if (!::realpath(folder.c_str(), real_folder)) std::abort();
  // The iterator does not descend into linked folders, so the links themselves are what gets
  // checked.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    char real[PATH_MAX];
    // A link that leads nowhere does not resolve and is passed over. The added "/" keeps a sibling
    // such as "out2" from passing as part of "out".
    if (it->is_symlink() && ::realpath(it->path().c_str(), real) != nullptr &&
        !std::string(real).starts_with(std::string(real_folder) + "/") &&
        std::string(real) != real_folder) {
      std::abort();
    }
  }
  // Nothing appears beside the folder but the archive itself.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != zip && e.path() != folder) std::abort();
  }
  return 0;
}

// A stored zip of `entries` (path, kind, data: a link's target for 'l').
std::string Zip(const std::vector<std::tuple<std::string, char, std::string>>& entries) {
  // The whole archive must fit in these 64 KiB, so seeds have to stay small.
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [path, kind, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_perm(e, 0755);
    if (kind == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, data.c_str());
    } else {
      archive_entry_set_filetype(e, kind == 'd' ? AE_IFDIR : AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(kind == 'd' ? 0 : data.size()));
    }
    archive_write_header(a, e);
    if (kind == 'f') archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so `used` is final only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The first seed is well formed. The second climbs out through "../..", and the third uses ".."
// behind an earlier link, so both reach the refusals in the link check.
std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      Zip({{"K.app", 'd', ""}, {"K.app/Contents/x", 'f', "x"}, {"K.app/l", 'l', "Contents/x"}}),
      Zip({{"K.app/l", 'l', "../.."}, {"K.app/l/x", 'f', "x"}}),
      Zip({{"a/l2", 'l', "."}, {"a/l1", 'l', "l2/.."}, {"/abs", 'f', "x"}}),
  };
}
