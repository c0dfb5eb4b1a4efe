#pragma once

// What happens to a downloaded release before it may replace the running
// application: its digest and signature are checked, it is unpacked where
// nothing in it can reach outside the unpack folder, and the new bundle is
// found inside.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// The archive is not a usable release: unpacking failed or no bundle is in it.
inline const base::Error ErrCannotDecodeContent =
    base::Error::Fixed("cannot decode raw data of the downloaded update");

// The user's temporary directory: $TMPDIR when absolute, else /tmp.
std::string TemporaryDirectory();

// A fresh random UUID in its 36-character text form.
std::string NewUUID();

// `TemporaryDirectory()`/<prefix><UUID><suffix>.
std::string TemporaryItemPath(std::string_view prefix, std::string_view suffix);

// SHA-256 of the file as 64 lower-case hex digits, read in 1 MiB chunks.
base::Result<std::string> FileSHA256(const std::string& path);

// Whether the file's digest equals `expected` (blanks trimmed, any case). A
// text that is not 64 characters long never matches and the file is not read.
bool MatchesSHA256(const std::string& path, std::string_view expected);

// Whether `signature_base64` is a valid Ed25519 signature by
// `public_key_base64` (the raw 32-byte key) over the whole file.
bool MatchesSignature(const std::string& path, std::string_view signature_base64,
                      std::string_view public_key_base64);

// Unpacks the zip archive into `folder` (which must exist). Refuses, before
// writing anything, an entry whose path is absolute or has a ".." part, a
// hard link, a symbolic link whose target leaves the folder, and an entry
// that would pass through a symbolic link; special files are refused too.
base::Result<void> UnpackZip(const std::string& archive, const std::string& folder);

// The first non-hidden "*.app" entry of `folder`, then of its non-hidden
// sub-folders down to `depth` levels.
std::optional<std::string> FindApplication(const std::string& folder, int depth);

// Unpacks the archive into a fresh temporary folder ("korvalin-update-" and
// a UUID) and finds the bundle at depth 2; ErrCannotDecodeContent when the
// archive does not unpack or holds no bundle. The folder is left in place.
base::Result<std::string> UnpackUpdate(const std::string& archive);

// The running bundle when `bundle` ends in ".app" and its folder is writable.
std::optional<std::string> InstallLocationOf(const std::string& bundle);

// The bundle the running program lies in (<bundle>/Contents/MacOS/<program>)
// as InstallLocationOf judges it.
std::optional<std::string> InstallLocation();

// Removes a file or a folder tree; errors are ignored.
void RemoveTemporaryItem(const std::string& path);

}  // namespace korvalin::companion::core
