/*
 * Routes requests by path over immutable tables. A registration copies the newest table under the
 * mutex, edits the copy and publishes it through an atomic pointer. Serve and ServeQuick each load
 * that pointer once and make all their lookups in the table it gave, so a registration in between
 * can't mix two sets of routes. Both must agree on what is a redirect, since ServeQuick leaves
 * those cases to Serve by returning false.
 */
#include "internal/httpx/mux.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

#include "internal/base/path.h"

namespace korvalin::httpx {

namespace {

std::string WithQuery(std::string_view path, const Request& r) {
  std::string url = EscapePath(path);
  if (!r.RawQuery().empty()) {
    url.push_back('?');
    url.append(r.RawQuery());
  }
  return url;
}

// Whether CleanRequestPath(path) == path, told without making a string: a
// rooted path with no empty, "." or ".." segment (but maybe a trailing '/').
bool IsCleanRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // "/a//b" fails here on the empty segment between the slashes. "/a/" passes, because start
    // then equals the size and the loop ends before an empty last segment is looked at.
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = base::CleanPath(rooted);
  // Cleaning drops the trailing slash, which tells a subtree from a plain path, so it is put back:
  // "/a/b/../" gives "/a/". The root already ends in one and would become "//".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

ServeMux::ServeMux() {
  kept_.push_back(std::make_unique<Table>());
  current_.store(kept_.back().get(), std::memory_order_release);
}

ServeMux::~ServeMux() = default;

void ServeMux::Publish(std::unique_ptr<Table> next) {
  kept_.push_back(std::move(next));
  // Pairs with the acquire load in Routes: a thread that sees the new pointer also sees the
  // finished table.
  current_.store(kept_.back().get(), std::memory_order_release);
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  assert(!pattern.empty() && pattern.front() == '/' && handler);
  std::lock_guard lock(mu_);
  auto next = std::make_unique<Table>(*kept_.back());
  assert(!next->exact.contains(pattern));
  auto entry = std::make_shared<const Entry>(Entry{pattern, std::move(handler), {}});
  if (pattern.back() == '/') {
    // Inserting before the first shorter pattern keeps the longest first: "/a/" lands between
    // "/a/b/" and "/".
    auto at = std::find_if(next->subtrees.begin(), next->subtrees.end(),
                           [&](const auto& e) { return e->pattern.size() < pattern.size(); });
    next->subtrees.insert(at, entry);
  }
  // Every pattern, subtrees too, also matches its own path exactly.
  next->exact.emplace(std::move(pattern), std::move(entry));
  Publish(std::move(next));
}

void ServeMux::HandleQuick(std::string_view pattern, QuickHandler quick) {
  assert(quick);
  std::lock_guard lock(mu_);
  auto next = std::make_unique<Table>(*kept_.back());
  auto it = next->exact.find(pattern);
  assert(it != next->exact.end());
  if (it == next->exact.end()) return;
  // Published entries are const and may be in use through an earlier table, so a new entry
  // replaces the old one.
  auto entry =
      std::make_shared<const Entry>(Entry{it->second->pattern, it->second->handler, quick});
  // A subtree's entry is in both containers. This pointer comparison needs the old entry, so it
  // runs before it->second is overwritten.
  for (auto& e : next->subtrees) {
    if (e == it->second) e = entry;
  }
  it->second = std::move(entry);
  Publish(std::move(next));
}

const ServeMux::Entry* ServeMux::Table::Match(std::string_view path) const {
  if (auto it = exact.find(path); it != exact.end()) return it->second.get();
  return MatchSubtree(path);
}

const ServeMux::Entry* ServeMux::Table::MatchSubtree(std::string_view path) const {
  for (const auto& e : subtrees) {
    if (path.starts_with(e->pattern)) return e.get();
  }
  return nullptr;
}

bool ServeMux::Table::ShouldRedirectToSlash(std::string_view path) const {
  return !path.empty() && !exact.contains(path) && HasWithSlash(path);
}

bool ServeMux::Table::HasWithSlash(std::string_view path) const {
  // Most paths are short: the key to look up is made on the stack.
  char small[256];
  // Strictly less leaves room for the slash: 255 bytes still fit, 256 take the string below.
  if (path.size() < sizeof small) {
    std::memcpy(small, path.data(), path.size());
    small[path.size()] = '/';
    return exact.contains(std::string_view(small, path.size() + 1));
  }
  std::string with_slash(path);
  with_slash.push_back('/');
  return exact.contains(with_slash);
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.Target() == "*") {
    w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const Table& routes = Routes();
  std::string path = CleanRequestPath(r.Path());
  // Tested on the cleaned path first, so one redirect mends both faults: "/a//x" goes straight to
  // "/a/x/" when only that is registered.
  if (routes.ShouldRedirectToSlash(path)) {
    Redirect(w, r, WithQuery(path + "/", r), 301);
    return;
  }
  if (path != r.Path()) {
    Redirect(w, r, WithQuery(path, r), 301);
    return;
  }
  const Entry* e = routes.Match(path);
  if (e == nullptr) {
    NotFound(w, r);
    return;
  }
  e->handler(w, r);
}

bool ServeMux::ServeQuick(ResponseWriter& w, Request& r) const {
  if (r.Target() == "*") return false;
  const std::string& path = r.Path();
  // Only a clean path that needs no redirect: anything else is Serve's.
  if (!IsCleanRequestPath(path) && CleanRequestPath(path) != path) return false;
  const Table& routes = Routes();
  const Entry* e = nullptr;
  // An exact match rules out the slash redirect, so that second lookup is made only on a miss.
  if (auto it = routes.exact.find(path); it != routes.exact.end()) {
    e = it->second.get();
  } else {
    if (routes.HasWithSlash(path)) return false;  // redirected by Serve
    e = routes.MatchSubtree(path);
  }
  if (e == nullptr || !e->quick) return false;
  return e->quick(w, r);
}

QuickHandler ServeMux::AsQuickHandler() const {
  return [this](ResponseWriter& w, Request& r) { return ServeQuick(w, r); };
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace korvalin::httpx
