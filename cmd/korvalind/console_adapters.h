#pragma once

// The daemon's side of the administrator console. The console asks for what
// it shows and does through small interfaces of its own; these adapters
// answer them from the LAN server and copy the server's records into the
// console's.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/handler.h"
#include "internal/adminui/records.h"
#include "internal/base/cancel.h"
#include "internal/photosystem/photosystem.h"
#include "internal/serve/admin_facts.h"
#include "internal/serve/serve.h"

namespace korvalin::cli {

// The console's overview from the server's facts; the keys the console
// fills itself (listen addresses, TLS, cloud binding) stay empty.
adminui::Overview ConsoleOverview(const serve::AdminFacts& facts);
// Every job carries a progress object, finished ones too.
adminui::DeleteJob ConsoleDeleteJob(const serve::AdminDeleteJob& job);

// Everything the console asks of the daemon but the Photos sync. Holds the
// server by reference: the server must outlive it, and does, since the
// server owns the console that owns this. Thread-safe through the server's
// own locks.
class DaemonLibrary final : public adminui::Library,
                            public adminui::BearerSource,
                            public adminui::DeleteJobSource,
                            public adminui::OrganizeSource,
                            public adminui::AllowGate {
 public:
  explicit DaemonLibrary(serve::Server& srv) : srv_(srv) {}

  // Never fails: the server marks what it cannot read as not known.
  base::Result<adminui::Overview> Overview() override;
  // The service token: the page's credential for the phone API's scan calls.
  std::string Bearer() override;
  // In the server's order; never fails.
  base::Result<std::vector<adminui::DeleteJob>> DeleteJobs() override;
  // One entry per directory, in the order asked; a catalog failure as it is.
  base::Result<std::vector<adminui::DirOrganize>> DirectoryStatus(
      const std::vector<std::string>& directories) override;
  std::vector<std::string> AllowedRoots() override;
  // Fixed roots: adminui::ErrAllowFrozen; any other refusal: adminui::ErrBadAllow.
  base::Result<void> ExtendAllowedRoots(const std::vector<std::string>& paths) override;

 private:
  serve::Server& srv_;
};

// The server's import of the whole system Photos library: within `context`,
// telling `progress` the items done and their total; the error is
// photosystem::ErrCanceled once `context` was cancelled.
using PhotosImport = std::function<photosystem::SyncResult(
    const base::CancelToken& context, std::function<void(int64_t done, int64_t total)> progress)>;

// The console's Photos sync over the server's import, with its progress
// reports to the console and its log lines. `page` must outlive it; it is
// installed on that console, which owns it.
class SystemPhotosSyncer final : public adminui::SystemPhotosSyncer {
 public:
  SystemPhotosSyncer(PhotosImport import, adminui::Handler& page)
      : import_(std::move(import)), page_(page) {}

  // Every sync imports the whole library, whatever `library_id`.
  base::Result<void> SyncSystemPhotos(const base::CancelToken& context,
                                      std::string_view library_id) override;

 private:
  const PhotosImport import_;
  adminui::Handler& page_;
};

}  // namespace korvalin::cli
