/*
 * Derives a fake photo catalog purely from asset indexes and writes it to SQLite for benchmarks to
 * read. Each field is a hash of the index or a remainder of it, so nothing is random and records
 * can be regenerated instead of kept. BuildSyntheticCatalog relies on that: it generates each
 * asset twice, once for its file rows and once for the store. CopySyntheticCatalog builds a given
 * size once in a cache directory and hands out copies, so callers may modify theirs.
 */
#include "bench/catalog_fixture.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "internal/state/sqlite.h"
#include "internal/state/store.h"

namespace korvalin::bench {
namespace {

// SplitMix64: cheap, deterministic, well-spread values from an index.
uint64_t Mix(uint64_t x) {
  // Added before the shifts and multiplications, which would otherwise map input 0 to 0.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Each seed owns eight consecutive inputs to Mix, so neighbouring seeds share no words as long as
// `words` stays at 8 or below. Two words give 32 hex digits, four give 64.
std::string Hex(uint64_t seed, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) out += fmt::format("{:016x}", Mix(seed * 8 + i));
  return out;
}

struct Camera {
  std::string_view make, model, lens, software;
};

constexpr std::array<Camera, 4> kCameras = {{
    {"Apple", "iPhone 13 Pro", "iPhone 13 Pro back triple camera 5.7mm f/1.5", "16.1"},
    {"Apple", "iPhone 11", "iPhone 11 back dual wide camera 4.25mm f/1.8", "15.4.1"},
    {"Canon", "Canon EOS R6", "RF24-105mm F4 L IS USM", "Firmware Version 1.5.0"},
    {"SONY", "ILCE-7M3", "FE 24-70mm F2.8 GM", "ILCE-7M3 v3.01"},
}};

state::MemberRecord SyntheticMember(uint64_t seed, std::string_view role, bool video) {
  state::MemberRecord m;
  m.file_id = Hex(seed, 2);
  m.role = std::string(role);
  // The offset keeps the content hash from repeating the words of file_id, which come from the
  // same seed.
  m.sha256 = Hex(seed + 1000003, 4);
  m.width = video ? 1920 : 4032;
  m.height = video ? 1080 : 3024;
  m.duration_millis = video ? static_cast<int64_t>(1500 + Mix(seed) % 60000) : 0;
  m.thumbnail =
      video ? m.file_id + "-sdr-v2.jpg" : m.file_id + "-orientation-v1-" + m.sha256 + ".jpg";
  // Only stills carry perceptual hashes; a video member keeps the record's defaults.
  if (!video) {
    m.ahash = Mix(seed + 1);
    m.dhash = Mix(seed + 2);
    for (size_t i = 0; i < m.block_means.size(); ++i) {
      m.block_means[i] = static_cast<uint8_t>(Mix(seed * 64 + i));
    }
    m.phash_version = "phash-v1";  // what the pipeline writes today
  }
  return m;
}

// Raise when SyntheticAsset or BuildSyntheticCatalog change what they write,
// so no benchmark reads a catalog cached by an older fixture.
constexpr int kFixtureVersion = 2;

base::Result<void> CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Failf("copy {} to {}: {}", from.string(), to.string(), ec.message());
  return {};
}

// The zero-padded index makes every path unique, whatever year and month the hash picks. Index 7
// gives Photos/<year>/<month>/IMG_000007, index 6 the same shape under Backup.
std::string AssetPath(int index, std::string_view ext) {
  const uint64_t h = Mix(static_cast<uint64_t>(index));
  std::string_view root = index % 3 == 0 ? "Backup" : "Photos";
  return fmt::format("{}/{}/{:02}/IMG_{:06}.{}", root, 2012 + h % 12, 1 + (h >> 8) % 12, index,
                     ext);
}

}  // namespace

state::AssetRecord SyntheticAsset(int index) {
  const uint64_t seed = Mix(static_cast<uint64_t>(index) + 77);
  // Indexes 0 and 5 of every ten are live photos and index 1 is a plain video, so ten assets yield
  // twelve members.
  const bool live = index % 5 == 0;
  const bool video = !live && index % 10 == 1;
  state::AssetRecord a;
  a.key = AssetPath(index, video ? "MOV" : "HEIC");
  a.kind = video ? "video" : "image";
  a.taken_at = 1325376000 + static_cast<int64_t>(Mix(seed) % 378432000);
  a.time_source = index % 17 == 0 ? "mtime-guess" : "exif";
  a.is_live_photo = live;
  // The group is the path's first component, Backup or Photos.
  a.groups = {a.key.substr(0, a.key.find('/'))};
  const Camera& camera = kCameras[Mix(seed + 5) % kCameras.size()];
  a.camera = {.make = std::string(camera.make),
              .model = std::string(camera.model),
              .lens = std::string(camera.lens),
              .software = std::string(camera.software),
              .location = std::nullopt};
  if (index % 3 == 1) {
    // Hundredths of a degree: latitude runs from -60.00 to 59.99, longitude from -180.00 to
    // 179.99.
    a.camera.location =
        state::Point{.latitude = -60.0 + static_cast<double>(Mix(seed + 6) % 12000) / 100,
                     .longitude = -180.0 + static_cast<double>(Mix(seed + 7) % 36000) / 100};
  }
  a.content_kind = video ? "video" : "photo";
  // The still or plain video must go in first, since the primary file id and the revision are
  // taken from the front member.
  a.members.push_back(SyntheticMember(seed, video ? "video" : "still", video));
  if (live) a.members.push_back(SyntheticMember(seed + 1, "liveVideo", true));
  a.primary_file_id = a.members.front().file_id;
  a.revision = fmt::format("{}-{}-{}", 1000000 + Mix(seed + 8) % 5000000, a.taken_at,
                           a.members.front().sha256.substr(0, 16));
  return a;
}

base::Result<void> BuildSyntheticCatalog(const std::string& path, int count) {
  // Opened before the raw connection below, whose INSERT needs the files table to exist already in
  // a new catalog.
  auto store = TRY(state::Store::Open(path));
  {
    // File records belong to the scan's identity step; they are written here
    // directly so the members read back with their paths, sizes and times.
    auto db = TRY(state::sqlite::Db::Open(path));
    // One transaction covers all file rows. It has to be committed before the upserts, because
    // SQLite allows a single writer at a time.
    auto tx = TRY(state::sqlite::Tx::BeginImmediate(*db));
    for (int i = 0; i < count; ++i) {
      const state::AssetRecord asset = SyntheticAsset(i);
      for (const state::MemberRecord& member : asset.members) {
        auto insert = TRY(db->Prepare(
            "INSERT INTO files(file_id, path, size, mod_time) VALUES (?1, ?2, ?3, ?4)"));
        // A live photo's video sits beside its still: IMG_000005.HEIC is paired with
        // IMG_000005.MOV.
        const std::string file_path = member.role == "liveVideo"
                                          ? asset.key.substr(0, asset.key.rfind('.')) + ".MOV"
                                          : asset.key;
        TRY(insert.Bind(1, member.file_id));
        TRY(insert.Bind(2, file_path));
        TRY(insert.Bind(3, static_cast<int64_t>(Mix(i) % 8000000 + 500000)));
        TRY(insert.Bind(4, asset.taken_at + 60));
        TRY(insert.Exec());
      }
    }
    TRY(tx.Commit());
    TRY(db->Close());
  }
  // Regenerated records carry the same file ids as the rows inserted above, so members and files
  // match.
  for (int i = 0; i < count; ++i) TRY(store->UpsertAsset(SyntheticAsset(i)));
  return store->Close();
}

base::Result<void> CopySyntheticCatalog(const std::string& cache_dir, const std::string& path,
                                        int count) {
  namespace fs = std::filesystem;
  // Version and count are both in the name, so 200000 assets map to synthetic-catalog-v2-200000.db
  // and another size gets its own file.
  const fs::path cached =
      fs::path(cache_dir) / fmt::format("synthetic-catalog-v{}-{}.db", kFixtureVersion, count);
  if (!fs::exists(cached)) {
    // Built aside and renamed into place, so an interrupted build is never
    // taken for a finished one.
    std::string scratch = (fs::path(cache_dir) / "synthetic-build-XXXXXX").string();
    // mkdtemp fills in the X's in place and needs cache_dir to exist. Scratch lies inside it so
    // that the rename stays on one filesystem.
    if (mkdtemp(scratch.data()) == nullptr) return base::Failf("mkdtemp {}", scratch);
    const fs::path built = fs::path(scratch) / "state.db";
    auto done = BuildSyntheticCatalog(built.string(), count);
    // Only the main database file is moved, so rows still in a write-ahead log would be lost from
    // the cache.
    std::error_code ec;
    // Closing the last handle checkpointed the log into the file.
    if (done && fs::exists(built.string() + "-wal")) done = base::Fail("log left after close");
    if (done) fs::rename(built, cached, ec);
    fs::remove_all(scratch, ec);
    if (!done) return done;
    // remove_all has overwritten the rename's error code by now, so success is judged by the
    // cached file being there.
    if (!fs::exists(cached)) return base::Failf("rename {} failed", built.string());
  }
  return CopyFile(cached, path);
}

}  // namespace korvalin::bench
