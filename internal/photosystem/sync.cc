// The import: listed items into the catalog, one rendition, thumbnail, file
// record and one-member asset each.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/photosystem/photosystem.h"
#include "internal/state/store.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::photosystem {
namespace {

// Used when export_max_edge is zero or negative. With it, a 1600x800 original is exported at
// 1024x512.
constexpr int kDefaultExportEdge = 1024;
constexpr std::string_view kStagingDirName = "photosystem-staging";

// The modification time is the whole revision: "pk-2000" becomes "pk-2001" one second later. A
// change that leaves ModTime as it was is therefore not imported again.
std::string Revision(const ListedAsset& item) { return fmt::format("pk-{}", item.ModTime()); }

// The prefix is what ImportedRevisions later filters on, so keys built without it would never be
// found as already imported.
std::string Key(const ListedAsset& item) {
  return std::string(kPathPrefix) + EncodeLocalID(item.local_identifier);
}

// Removes the staging directory with everything in it when the import ends,
// however it ends.
class StagingDir {
 public:
  // Takes charge of a directory that already exists; Sync creates it first. Whatever path is given
  // here is deleted as a whole, a caller's own staging_dir included.
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  ~StagingDir() {
    std::error_code ignored;  // nothing to tell anyone: the import is over
    std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, since the first copy to go would delete the directory under the other.
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Removes `path` if it is there; any failure shows when the path is used.
void RemoveIfPresent(const std::string& path) { ::unlink(path.c_str()); }

// One item: rendition, thumbnail, file record, asset.
base::Result<void> IngestOne(const ListedAsset& item, const SyncOptions& options,
                             JPEGSession& session, const std::string& staging) {
  const std::string file_id = FileID(item.local_identifier);
  const std::string key = Key(item);

  // The file id in the name keeps items apart, and the unlink clears a leftover of the same name
  // from an earlier run.
  const std::string staged = base::PathJoin(staging, file_id + ".jpg");
  RemoveIfPresent(staged);
  TRY(session.Export(item.local_identifier, staged,
                     options.export_max_edge > 0 ? options.export_max_edge : kDefaultExportEdge));
  // The size must be read now, because the rendition is deleted before the file record is saved.
  struct stat st;
  if (::stat(staged.c_str(), &st) != 0) {
    return std::unexpected(base::Error::Os("stat", staged, errno));
  }

  // The temporary lies in thumb_dir itself, so the rename below stays within one directory and the
  // final name never shows a half-written thumbnail.
  const std::string temporary = base::PathJoin(options.thumb_dir, file_id + ".tmp.jpg");
  RemoveIfPresent(temporary);
  const thumbnails::EncodeResult thumb = thumbnails::EncodeWithResult(
      staged, temporary,
      options.thumb_max_edge > 0 ? options.thumb_max_edge : thumbnails::kThumbnailMaxEdge);
  if (!thumb.Ok()) {
    RemoveIfPresent(temporary);
    return std::unexpected(*thumb.error);
  }
  // The final name depends on the digest, which is known only after encoding; hence the temporary
  // name first.
  const std::string final_name = thumbnails::StillFilename(file_id, thumb.digest);
  const std::string final_path = base::PathJoin(options.thumb_dir, final_name);
  RemoveIfPresent(final_path);
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    // The unlink on the next line may overwrite errno, so it is kept first.
    const int err = errno;
    RemoveIfPresent(temporary);
    return std::unexpected(base::Error::Os("rename", temporary + " " + final_path, err));
  }
  // Dropping the rendition here keeps staging small during a long import. After an early return
  // above it stays until the StagingDir goes.
  RemoveIfPresent(staged);

  // Path, size and modification time are given here only; the member built below does not carry
  // them.
  TRY(options.store->SaveRecord({.file_id = file_id,
                                 .path = key,
                                 .size = static_cast<int64_t>(st.st_size),
                                 .mod_time = item.ModTime(),
                                 .content_hash = thumb.digest}));
  state::MemberRecord member;
  member.file_id = file_id;
  member.asset_key = key;
  member.role = "still";  // videos too: the member is the rendition
  member.sha256 = thumb.digest;
  // The encoder's dimensions win, as they describe the exported rendition; the listed pixel size
  // fills in when the encoder gives none.
  member.width = thumb.width > 0 ? thumb.width : item.pixel_width;
  member.height = thumb.height > 0 ? thumb.height : item.pixel_height;
  member.duration_millis = item.duration_millis;
  member.thumbnail = final_name;
  state::AssetRecord asset;
  asset.key = key;
  asset.revision = Revision(item);
  asset.primary_file_id = file_id;
  asset.kind = item.Kind();
  asset.taken_at = item.TakenAtUnix();
  asset.time_source = "photosystem";
  asset.members.push_back(std::move(member));
  // The revision reaches the catalog last. If any step above fails, the old revision, or none,
  // remains and the next import tries the item again.
  return options.store->UpsertAsset(asset);
}

// The catalog revision of every imported item; empty when the catalog cannot
// be read (every item then counts as changed).
std::map<std::string, std::string> ImportedRevisions(state::Store& store) {
  std::map<std::string, std::string> revisions;
  auto assets = store.ReadAssets();
  if (!assets) return revisions;
  for (state::AssetRecord& asset : *assets) {
    // Assets from other sources share the catalog and are left out by their key.
    if (asset.key.starts_with(kPathPrefix)) revisions[asset.key] = std::move(asset.revision);
  }
  return revisions;
}

}  // namespace

// Errors in setup, listing or opening the session, and cancellation, end the import. A failure of
// a single item is only counted, and the loop goes on.
SyncResult Sync(const base::CancelToken& context, const SyncOptions& options) {
  SyncResult result;
  // Moves the result out with the counts reached so far, so it may be used only in a return
  // statement.
  const auto fail = [&result](base::Error err) {
    result.error = std::move(err);
    return std::move(result);
  };
  if (options.store == nullptr) return fail(base::Error::New("photosystem: store nil"));
  if (options.thumb_dir.empty()) return fail(base::Error::New("photosystem: thumb dir empty"));
  if (auto made = base::MkdirAll(options.thumb_dir, 0755); !made) return fail(made.error());
  std::string staging_path = options.staging_dir;
  // The default lies beside thumb_dir, not in it: "data/thumbnails" gives
  // "data/photosystem-staging".
  if (staging_path.empty()) {
    staging_path = base::PathJoin(base::PathDir(options.thumb_dir), std::string(kStagingDirName));
  }
  if (auto made = base::MkdirAll(staging_path, 0755); !made) return fail(made.error());
  // Declared before the session, so it is destroyed after it: the session is closed by the time
  // the directory is removed.
  const StagingDir staging(staging_path);

  auto listed = options.helper.List(context);
  if (!listed) return fail(listed.error());
  std::vector<ListedAsset> items;
  for (ListedAsset& item : *listed) {
    if (options.stills_only && item.media_type == "video") {
      ++result.skipped;
    } else {
      items.push_back(std::move(item));
    }
  }
  // Moving items out leaves the list's length unchanged, so left-out videos still count as listed,
  // though not in the progress total.
  result.listed = static_cast<int64_t>(listed->size());
  const auto total = static_cast<int64_t>(items.size());
  if (options.progress) options.progress(0, total);
  // Returns before a session is opened, so an empty import runs no export command.
  if (items.empty()) return result;

  std::map<std::string, std::string> current = ImportedRevisions(*options.store);
  auto session = options.helper.OpenJPEGSession(context);
  if (!session) return fail(session.error());
  // Declared after the session it refers to, so Close runs while that object still exists.
  struct CloseSession {
    JPEGSession& session;
    ~CloseSession() { (void)session.Close(); }  // the import's outcome is already decided
  } close_session{**session};

  for (int64_t j = 1; j <= total; ++j) {
    const ListedAsset& item = items[static_cast<size_t>(j - 1)];
    if (context.IsCancelled()) return fail(ErrCanceled);
    const std::string key = Key(item);
    const std::string revision = Revision(item);
    // Only an equal revision skips the item; a differing one, older or newer, is imported again.
    if (auto it = current.find(key); it != current.end() && it->second == revision) {
      ++result.skipped;
    } else if (auto ingested = IngestOne(item, options, **session, staging.Path()); ingested) {
      current[key] = revision;  // a repeated identifier later on is current
      ++result.upserted;
      ++result.thumb_ok;
    } else if (context.IsCancelled()) {
      // Checked before the error is classified, so an export broken off by cancellation is not
      // counted as a failed thumbnail.
      return fail(ErrCanceled);
    } else if (base::Is(ingested.error(), ErrNotLocal)) {
      // No revision is stored for an item that is not local, so each later import tries it again.
      ++result.skipped;
    } else {
      base::Logf("photosystem: ingest failed id={}: {}", item.local_identifier,
                 ingested.error().Message());
      ++result.thumb_err;
    }
    if (options.progress) options.progress(j, total);
  }
  return result;
}

}  // namespace korvalin::photosystem
