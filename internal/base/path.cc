/*
 * Edits slash-separated paths as plain text. CleanPath does the main work in one pass, copying
 * elements to an output string and cutting that string back at each ".."; PathDir and PathJoin
 * build a rough path and leave the tidying to it. The other functions only look at the characters
 * and do no cleaning.
 */
#include "internal/base/path.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace korvalin::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Where ".." can no longer back up: after the root or after leading "../".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  // The test for ".." may read path[r + 1] because the test before it has already taken a "." that
  // ends the path.
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element: "abc/def" is cut at its slash to "abc", and "/abc" stops at dotdot
      // 1, which leaves "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsPlainCleanPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return false;
  size_t begin = 0;
  // Runs one step past the end so the last element is checked too; a trailing slash then gives an
  // empty element and fails.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view part = path.substr(begin, i - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = i + 1;
  }
  return true;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return "/";
  return std::string(path);
}

std::string PathDir(std::string_view path) {
  // Keeps the slash, so "/foo" passes "/" on rather than "", which would become ".".
  const size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return CleanPath(joined);
}

std::string PathExt(std::string_view path) {
  // Stops at a slash, so the dot in "a.dir/b" is not taken for an extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool ValidPathSegment(std::string_view segment) {
  if (segment.empty() || segment.size() > 64 || segment == "." || segment == "..") return false;
  // Fixed ASCII ranges do not depend on the locale, and they turn away each byte of a non-ASCII
  // letter.
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace korvalin::base
