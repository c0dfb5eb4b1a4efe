// The token index of LibraryCatalog: what phone requests are authorised
// from, and the thread that keeps it in step with the files.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/adminui/adminui_internal.h"
#include "internal/adminui/library_catalog.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/serve/scope.h"

namespace korvalin::adminui {
namespace {

// How often the files are read again whatever the watch said: a folder
// whose link moved changes no file, and a watch can miss a directory that
// was itself replaced.
constexpr int kRereadMillis = 2000;
// Without a watch, how often the files' stamps are compared.
constexpr int kPollMillis = 250;

uint64_t NextGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

serve::TokenView PreparedView(const LibraryUser& library) {
  serve::TokenView view{.known = serve::TokenView::Known::kLibrary,
                        .scope = {.library_id = library.id,
                                  .backup_enabled = library.backup_enabled,
                                  .backup_inbox = library.backup_inbox,
                                  .backup_user = library.backup_user,
                                  .found = true},
                        .system_photos = library.system_photos_enabled,
                        .prepared = true};
  for (const LibraryDir& dir : library.directories) {
    if (!dir.path.empty()) view.scope.folders.push_back(dir.path);
  }
  view.resolved_roots = serve::ResolvedDirectoryRoots(view.scope.folders);
  view.identity = serve::ResolvedScopeIdentity(library.id, view.resolved_roots, view.system_photos);
  return view;
}

// Whether the inotify events in `buffer` concern the file `a` or `b` (or the
// directory itself).
bool Concerns(const char* buffer, size_t size, std::string_view a, std::string_view b) {
  for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof event);
    const std::string_view name(buffer + at + sizeof(inotify_event),
                                std::min<size_t>(event.len, size - at - sizeof(inotify_event)));
    const std::string_view trimmed = name.substr(0, name.find('\0'));
    if (trimmed.empty() || trimmed == a || trimmed == b || (event.mask & IN_Q_OVERFLOW) != 0) {
      return true;
    }
    at += sizeof(inotify_event) + event.len;
  }
  return false;
}

}  // namespace

LibraryCatalog::~LibraryCatalog() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    // The thread waits on this descriptor alone; a failed write would leave
    // it running, and the join below would never return.
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void LibraryCatalog::RebuildIndexLocked() {
  auto index = std::make_shared<TokenIndex>();
  // Stamped before the reads: a file replaced meanwhile shows as changed.
  indexed_libraries_ = StampOf(path_);
  indexed_grants_ = StampOf(grants_path_);
  auto grants = ReadGrantsLocked();
  auto libraries = ReadLocked();
  if (grants && libraries) {
    index->readable = true;
    const std::vector<LibraryUser> none;
    const std::vector<LibraryUser>& users = *libraries ? **libraries : none;
    for (const Grant& g : *grants) {
      const LibraryUser* library = BoundIn(*grants, users, g.token);
      index->entries.push_back(
          {g.token, library != nullptr
                        ? PreparedView(*library)
                        : serve::TokenView{.known = serve::TokenView::Known::kNotLibrary}});
    }
  }
  // Unchanged: request threads keep the copies they hold.
  if (built_ && *built_ == *index) return;
  built_ = index;
  {
    std::lock_guard lock(index_mu_);
    published_ = std::move(index);
  }
  index_generation_.store(NextGeneration(), std::memory_order_release);
}

std::shared_ptr<const LibraryCatalog::TokenIndex> LibraryCatalog::CurrentIndex() const {
  struct Copy {
    uint64_t generation = 0;
    std::shared_ptr<const TokenIndex> index;
  };
  thread_local Copy copy;
  // Generations are unique in the process, so a copy of another catalog's
  // index never passes for this one's.
  const uint64_t generation = index_generation_.load(std::memory_order_acquire);
  if (generation == 0) return nullptr;
  if (copy.generation != generation) {
    // What is published may be newer than `generation`: the next lookup
    // then copies it again.
    std::lock_guard lock(index_mu_);
    copy.index = published_;
    copy.generation = generation;
  }
  return copy.index;
}

void LibraryCatalog::StartWatching() {
  // Without the lock: the caller may be a connection's own thread. A write
  // that misses this is read by the thread's first build.
  index_wanted_.store(true, std::memory_order_release);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    // No thread then: the catalog's own writes still build the index, and
    // until the first one requests read the files as they always could.
    base::Logf("library tokens: no watch of {}: eventfd: {}", base::PathDir(path_),
               std::strerror(errno));
    return;
  }
  int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd >= 0 &&
      ::inotify_add_watch(inotify_fd, base::PathDir(path_).c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    ::close(inotify_fd);
    inotify_fd = -1;
  }
  watcher_ = std::thread([this, inotify_fd] {
    WatchFiles(inotify_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
  });
}

void LibraryCatalog::WatchFiles(int inotify_fd) {
  {
    std::lock_guard lock(mu_);
    RebuildIndexLocked();
  }
  std::array<pollfd, 2> fds = {pollfd{.fd = stop_fd_, .events = POLLIN, .revents = 0},
                               pollfd{.fd = inotify_fd, .events = POLLIN, .revents = 0}};
  const nfds_t count = inotify_fd >= 0 ? 2 : 1;
  const int wait = inotify_fd >= 0 ? kRereadMillis : kPollMillis;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const int n = ::poll(fds.data(), count, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN) != 0) return;
    bool reread = n == 0 && inotify_fd >= 0;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const ssize_t got = ::read(inotify_fd, events, sizeof events);
        if (got <= 0) break;
        reread = reread ||
                 Concerns(events, static_cast<size_t>(got), kLibrariesFileName, kGrantsFileName);
      }
    }
    std::lock_guard lock(mu_);
    // Otherwise only when a file is not the one the index was read from.
    if (!reread && StampOf(path_) == indexed_libraries_ &&
        StampOf(grants_path_) == indexed_grants_) {
      continue;
    }
    RebuildIndexLocked();
  }
}

}  // namespace korvalin::adminui
