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
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  assert(!pattern.empty() && pattern.front() == '/' && handler);
  std::unique_lock lock(mu_);
  assert(!exact_.contains(pattern));
  if (pattern.back() == '/') {
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
    subtrees_.insert(at, Entry{pattern, handler, {}});
  }
  // Every pattern, subtrees too, also matches its own path exactly.
  exact_.emplace(pattern, Entry{pattern, std::move(handler), {}});
}

void ServeMux::HandleQuick(std::string_view pattern, QuickHandler quick) {
  assert(quick);
  std::unique_lock lock(mu_);
  auto it = exact_.find(pattern);
  assert(it != exact_.end());
  if (it == exact_.end()) return;
  it->second.quick = quick;
  for (Entry& e : subtrees_) {
    if (e.pattern == pattern) e.quick = quick;
  }
}

const ServeMux::Entry* ServeMux::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry& e : subtrees_) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

bool ServeMux::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || exact_.contains(path)) return false;
  // Most paths are short: the key to look up is made on the stack.
  char small[256];
  if (path.size() < sizeof small) {
    std::memcpy(small, path.data(), path.size());
    small[path.size()] = '/';
    return exact_.contains(std::string_view(small, path.size() + 1));
  }
  std::string with_slash(path);
  with_slash.push_back('/');
  return exact_.contains(with_slash);
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.Target() == "*") {
    w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  Handler handler;
  {
    std::shared_lock lock(mu_);
    std::string path = CleanRequestPath(r.Path());
    if (ShouldRedirectToSlash(path)) {
      lock.unlock();
      Redirect(w, r, WithQuery(path + "/", r), 301);
      return;
    }
    if (path != r.Path()) {
      lock.unlock();
      Redirect(w, r, WithQuery(path, r), 301);
      return;
    }
    if (const Entry* e = Match(path)) handler = e->handler;
  }
  if (!handler) {
    NotFound(w, r);
    return;
  }
  handler(w, r);
}

bool ServeMux::ServeQuick(ResponseWriter& w, Request& r) const {
  if (r.Target() == "*") return false;
  std::shared_lock lock(mu_);
  // Only a clean path that needs no redirect: anything else is Serve's.
  if (!IsCleanRequestPath(r.Path()) && CleanRequestPath(r.Path()) != r.Path()) return false;
  if (ShouldRedirectToSlash(r.Path())) return false;
  const Entry* e = Match(r.Path());
  if (e == nullptr || !e->quick) return false;
  // Called under the shared lock: a quick handler never blocks, and the
  // copy Serve makes would cost an allocation per request.
  return e->quick(w, r);
}

QuickHandler ServeMux::AsQuickHandler() const {
  return [this](ResponseWriter& w, Request& r) { return ServeQuick(w, r); };
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace korvalin::httpx
