#pragma once

// Request routing by path, with the usual mux rules: exact and subtree
// patterns, and redirects to the clean path.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/httpx/httpx.h"

namespace korvalin::httpx {

// ServeMux routes a request to the handler of the longest matching pattern.
// A pattern ending in "/" names a subtree and matches every path below it;
// any other pattern matches its path only. Hosts play no part. A path that
// is not clean ("//", "/./", "/../", a trailing "/.") is redirected (301) to
// its clean form with the query kept, as is a subtree's root asked for
// without its slash ("/x" when only "/x/" is registered). Nothing matching:
// "404 page not found". Thread-safe; a request is routed without a lock.
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern` (which starts with "/"); registering a
  // pattern twice is a bug.
  void Handle(std::string pattern, Handler handler);
  // Adds a quick form to the handler already registered for `pattern`.
  void HandleQuick(std::string_view pattern, QuickHandler quick);

  void Serve(ResponseWriter& w, Request& r) const;
  // Offers the request to the quick form of the handler that Serve would
  // pick; false, having written nothing, when there is none, when it
  // declines, or when Serve would answer with a redirect or 404 itself.
  bool ServeQuick(ResponseWriter& w, Request& r) const;

  // A Handler that serves through this mux, which must outlive it.
  Handler AsHandler() const;
  QuickHandler AsQuickHandler() const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    QuickHandler quick;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // The routes as registered at one moment; never changed once published.
  struct Table {
    std::unordered_map<std::string, std::shared_ptr<const Entry>, KeyHash, std::equal_to<>> exact;
    std::vector<std::shared_ptr<const Entry>> subtrees;  // longest first
    const Entry* Match(std::string_view path) const;
    const Entry* MatchSubtree(std::string_view path) const;  // the longest subtree only
    bool ShouldRedirectToSlash(std::string_view path) const;
    bool HasWithSlash(std::string_view path) const;  // `path` + "/" is registered
  };

  const Table& Routes() const { return *current_.load(std::memory_order_acquire); }
  // Makes `next` the routing table.
  void Publish(std::unique_ptr<Table> next);  // mu_ held

  // Every request reads the table through one pointer, so that I/O threads
  // on several cores share nothing they write. Registration, which happens
  // while a server is set up, copies the table and swaps the pointer; the
  // earlier tables stay until the mux goes, as a request may still be
  // reading one.
  std::atomic<const Table*> current_;
  std::mutex mu_;                             // serialises registrations
  std::vector<std::unique_ptr<Table>> kept_;  // guarded by mu_; the last is current_
};

// Go's cleanPath for request paths: rooted, path.Clean'ed, a trailing slash kept.
std::string CleanRequestPath(std::string_view path);

}  // namespace korvalin::httpx
