#pragma once

// Deletions that phones ask for, and the removal steps they share: a file
// goes to the user's Trash (an item of the system Photos library to its
// recently deleted album), its thumbnails are removed, and only then is it
// pruned from the catalog. A crash in between leaves every file at its path
// or in the Trash, and a catalog that still lists it.

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/duplicates.h"
#include "internal/serve/reservations.h"
#include "internal/serve/verify.h"
#include "internal/usertrash/usertrash.h"

namespace korvalin::state {
class Store;
}

namespace korvalin::serve {

class ServerImpl;
struct Catalog;
struct LibraryScope;

// One target that was not deleted: `fileID` and `error` on the wire.
struct DeleteFailure {
  std::string file_id;
  std::string error;
};

// The deletion endpoints of one server, with the deletion lock that lets one
// deletion request at a time change files and the catalog, and the
// reservation table. Thread-safe; lives as long as its server.
class Deletions {
 public:
  Deletions(ServerImpl& server, state::Store& store, std::string thumbnail_dir);

  // DELETE /v1/assets/{fileId}.
  void HandleDeleteAsset(httpx::ResponseWriter& w, httpx::Request& r);
  // POST /v1/delete-verified-assets.
  void HandleVerifiedDeleteAssets(httpx::ResponseWriter& w, httpx::Request& r);
  // POST /v1/delete-verified-asset-groups.
  void HandleVerifiedDeleteAssetGroups(httpx::ResponseWriter& w, httpx::Request& r);
  // POST /v1/delete-assets: up to 2000 assets by file id, every member.
  void HandleBulkDeleteAssets(httpx::ResponseWriter& w, httpx::Request& r);
  // POST /v1/delete-duplicate-copy (one pair) and /v1/delete-duplicate-copies
  // (up to 2000 pairs).
  void HandleDuplicateDelete(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleDuplicateDeleteBatch(httpx::ResponseWriter& w, httpx::Request& r);

  // Removes one resolved original: a "photosystem/" item through the Photos
  // tool, any other file to the Trash. With `expected` a file that is no
  // longer that one is refused (Is(err, usertrash::ErrFileChanged)).
  base::Result<void> RemoveUserPhoto(const std::string& path,
                                     const usertrash::FileIdentity* expected = nullptr);
  base::Result<void> RemovePhotosystemMember(const std::string& path);
  // Removes the thumbnails of a file id (failures are ignored); `digest`
  // names its oriented thumbnail when not empty.
  void RemoveThumbnails(std::string_view file_id, std::string_view digest);
  // Whether a catalog member whose original does not resolve is gone from
  // the disk: only when its root's directory is there and the file is not.
  // An unplugged volume never counts as a deletion.
  bool MemberGoneFromDisk(std::string_view file_id, const Catalog& catalog) const;

  Reservations& reservations() { return reservations_; }

 private:
  struct DuplicateRun;
  // Why a copy was not removed; `unlink` when it passed verification and
  // only its move failed.
  struct DuplicateFailure {
    std::string reason;
    bool unlink = false;
  };

  struct GroupOutcome {
    std::string_view status;
    std::vector<std::string> deleted;
    std::vector<DeleteFailure> failed;
  };

  // Takes the deletion lock for the request; an empty lock when the client
  // went away meanwhile (then nothing is done and nothing written).
  std::unique_lock<std::mutex> LockFor(const httpx::Request& r);
  // Verifies and removes one item of a verified deletion: its failure text,
  // or empty after the file was removed (its oriented digest put in `oriented`).
  std::string DeleteVerifiedItem(const httpx::Request& r, const VerifyItem& item,
                                 std::map<std::string, std::string>& oriented);
  GroupOutcome DeleteVerifiedAssetGroup(const httpx::Request& r,
                                        std::span<const VerifyItem> members,
                                        std::map<std::string, std::string>& oriented);
  // Verifies a duplicate pair and moves its copy to the Trash; nullopt once
  // the copy is gone.
  std::optional<DuplicateFailure> RemoveDuplicate(DuplicateRun& run, const DuplicatePair& pair);
  // Prunes `removed` from the catalog and then removes their thumbnails;
  // the thumbnails stay when pruning fails.
  base::Result<void> PruneRemoved(const std::vector<std::string>& removed,
                                  const std::map<std::string, std::string>& oriented);

  ServerImpl& server_;
  state::Store& store_;
  const std::string thumbnail_dir_;
  std::mutex delete_mu_;  // held for a whole deletion request; before the reservations' lock
  Reservations reservations_;
};

// The oriented-thumbnail digest of a member of `catalog`, or "".
std::string_view OrientedDigest(const Catalog& catalog, std::string_view file_id);

}  // namespace korvalin::serve
