#pragma once

// Request routing by path, with the usual mux rules: exact and subtree
// patterns, and redirects to the clean path.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/httpx.h"

namespace korvalin::httpx {

// ServeMux routes a request to the handler of the longest matching pattern.
// A pattern ending in "/" names a subtree and matches every path below it;
// any other pattern matches its path only. Hosts play no part. A path that
// is not clean ("//", "/./", "/../", a trailing "/.") is redirected (301) to
// its clean form with the query kept, as is a subtree's root asked for
// without its slash ("/x" when only "/x/" is registered). Nothing matching:
// "404 page not found". Thread-safe.
class ServeMux {
 public:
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
  const Entry* Match(std::string_view path) const;          // mu_ held
  bool ShouldRedirectToSlash(std::string_view path) const;  // mu_ held

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> exact_;  // guarded by mu_
  std::vector<Entry> subtrees_;                      // guarded by mu_; longest first
};

// Go's cleanPath for request paths: rooted, path.Clean'ed, a trailing slash kept.
std::string CleanRequestPath(std::string_view path);

}  // namespace korvalin::httpx
