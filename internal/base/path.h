#pragma once

// Slash-separated path helpers with Go's `path` package semantics: purely
// lexical, no file system access.

#include <string>
#include <string_view>

namespace korvalin::base {

// Go's path.Clean: "" becomes ".", repeated slashes fold, "." elements drop,
// ".." removes the element before it (and at the root stays at "/"), no
// trailing slash except for "/" itself.
std::string CleanPath(std::string_view path);

// Whether a path of plain elements needs no cleaning: no empty, "." or ".."
// element (a leading slash aside). True means CleanPath(path) == path; a few
// clean paths ("/", ".", leading "..") still answer false.
bool IsPlainCleanPath(std::string_view path);

// Go's path.Base: the last element; "" gives ".", all slashes give "/".
std::string PathBase(std::string_view path);

// Go's path.Dir: everything but the last element, cleaned.
std::string PathDir(std::string_view path);

// Go's path.Join: the non-empty elements joined by "/" and cleaned; "" when
// all are empty.
std::string PathJoin(std::string_view a, std::string_view b);

// Go's path.Ext: the suffix from the last "." of the last element, or "".
std::string PathExt(std::string_view path);

// One folder name that a phone's backups are filed under (the backup user,
// a device): 1 to 64 of A-Z a-z 0-9 . _ -, and not "." or "..", so it names
// exactly one new folder below its parent.
bool ValidPathSegment(std::string_view segment);

}  // namespace korvalin::base
