// Backup uploads into the inbox, capture claims and the content lookup.

#include "internal/serve/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/serve/verify.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

using std::string_view;

constexpr string_view kUploadPrefix = "/v1/upload/";
constexpr string_view kClaimPrefix = "/v1/capture-claim/";
// The leading dot keeps unfinished uploads apart from stored ones: ValidUploadFilename refuses
// names that begin with a dot, so a phone cannot choose a final name that looks like one of these.
constexpr string_view kUploadTempPrefix = ".korvalin-upload-";

// The earliest capture time a phone may claim is the start of 1990 (UTC).
constexpr int64_t kLatestRefusedTakenAt = 631151999;
// 172800 seconds: a claim may lie up to two days ahead of the server's clock, the last second
// included.
constexpr int64_t kTakenAtFutureSlack = 48 * 3600;

// The existence checks and the rename are separate steps: a name taken in
// between is looked at again, a few times at most.
constexpr int kMaxPlacements = 4;

constexpr string_view kMsgUploadDisabled = "本服务未启用上传（未配置收件根）";
constexpr string_view kMsgBadDevice = "参数不合法：device 仅允许字母数字、. _ -（1–64）";
constexpr string_view kMsgBadDate = "参数不合法：date 需 YYYY-MM-DD";
constexpr string_view kMsgOutOfBounds = "参数不合法：路径越界";
constexpr string_view kMsgDisambiguatedTaken = "歧义落位已被不同内容占用";
constexpr string_view kMsgMkdir = "创建目录失败";
constexpr string_view kMsgInboxUnavailable = "收件目录不存在或所在磁盘已变化（未保存）";
constexpr string_view kMsgCreateTemp = "创建临时文件失败";
constexpr string_view kMsgReceive = "接收内容失败（可能中断或超出上限）";
constexpr string_view kMsgWrite = "写入失败";
constexpr string_view kMsgDigestMismatch = "内容校验失败：实际摘要与声明不符";
constexpr string_view kMsgBadTakenAt = "参数不合法：takenAt 需合理范围内的 Unix 秒";
constexpr string_view kMsgNotReady = "服务未就绪";
constexpr string_view kMsgClaimFailed = "保存认领失败";
constexpr string_view kMsgClaimOutOfScope = "该内容不在本图库内";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table unchecked; ValidUploadDate tests the range
// before it calls this.
int DaysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Checks nothing: the caller has made sure of digits only, and of so few (four at most) that the
// int cannot overflow.
int Number(string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Anything but a directory counts, and stat follows symbolic links. A failing stat, as for a
// dangling link, reads as a free name; the placement itself then has the last word.
bool IsRegularOccupant(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// On nullopt the error answer has already been written, so the caller must return without writing
// another. On success the bytes match `digest` but lie under a temporary name in `dir` until the
// caller places them.
std::optional<ReceivedBody> ReceiveChecked(httpx::ResponseWriter& w, httpx::Request& r,
                                           const std::string& dir, string_view temp_prefix,
                                           string_view digest) {
  auto file = IncomingFile::Create(dir, temp_prefix);
  if (!file) {
    httpx::WriteError(w, kMsgCreateTemp, 500);
    return std::nullopt;
  }
  auto body = file->Receive(r);
  if (!body) {
    // A body that broke off or grew too large is the request's failure, 400; failing to write it
    // down is the server's, 500.
    if (body.error() == IncomingFile::Failure::kBody) {
      httpx::WriteError(w, kMsgReceive, 400);
    } else {
      httpx::WriteError(w, kMsgWrite, 500);
    }
    return std::nullopt;
  }
  // Compared as text, so `digest` has to be spelled the way Receive spells its own.
  if (body->sha256 != digest) {
    httpx::WriteError(w, kMsgDigestMismatch, 400);
    return std::nullopt;
  }
  // The file moves out to the caller, which alone can place it from here on.
  return ReceivedBody{std::move(*file), body->bytes};
}

void WriteBackupAnswer(httpx::ResponseWriter& w, string_view status, string_view digest,
                       string_view path, int64_t bytes) {
  base::JSONWriter json;
  json.BeginObject()
      .Field("status", status)
      .Field("sha256", digest)
      .Field("path", path)
      .Field("bytes", bytes)
      .EndObject();
  EncodeJSON(w, json);
}

// ---- Rules

bool ValidUploadDate(string_view text) {
  // The length comes first: the fixed positions read below exist only in a text of exactly ten
  // bytes.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(text[i])) return false;
  }
  const int year = Number(text.substr(0, 4));
  const int month = Number(text.substr(5, 2));
  const int day = Number(text.substr(8, 2));
  // The month is tested before DaysIn uses it as an index. "2024-02-29" passes, "2023-02-29" fails
  // because 29 > 28. The year itself has no bounds.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month);
}

// Control characters (C0, DEL, C1) and the marks that reorder how text is
// shown: a name holding one can pass for another in a listing or a log.
bool DisguisingRune(char32_t rune) {
  return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f) || rune == 0x061c || rune == 0x200e ||
         rune == 0x200f || (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069);
}

bool ValidUploadFilename(string_view name) {
  // The limit counts bytes, not characters: 66 three-byte characters (198 bytes) fit, 67 (201) do
  // not. The explicit length 3 keeps the NUL in the search set, which a plain literal would end
  // at.
  if (name.empty() || name.size() > 200 || name[0] == '.' ||
      name.find_first_of(string_view("/\\\0", 3)) != string_view::npos) {
    return false;
  }
  // Valid UTF-8 only: the answer names the file in JSON, where an invalid
  // byte would read as U+FFFD and name another file than the one written.
  for (size_t pos = 0; pos < name.size();) {
    const base::DecodedRune r = base::DecodeRune(name, pos);
    // The width tells an undecodable byte from a U+FFFD really present in the name, which takes
    // three bytes and is allowed.
    if ((r.rune == base::kRuneError && r.width == 1) || DisguisingRune(r.rune)) return false;
    pos += r.width;
  }
  return true;
}

std::optional<int64_t> ParseUploadTakenAt(string_view text,
                                          std::chrono::system_clock::time_point now) {
  text = base::TrimSpace(text);
  // Like Go's ParseInt: one optional sign. from_chars takes only "-".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Otherwise "+-5" would lose its plus and be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code covers empty text and values beyond int64; the end pointer covers trailing
  // text, as in "1700000000s".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value <= kLatestRefusedTakenAt) return std::nullopt;
  if (value > base::UnixSeconds(now) + kTakenAtFutureSlack) return std::nullopt;
  return value;
}

// Three outcomes: same content, other content, or an error when the file cannot be read. The
// caller must not take the error for a difference, or it would pick a new name for a file it never
// compared.
base::Result<bool> FileMatchesDigest(const std::string& path, string_view digest) {
  return TRY(FileSHA256(path)) == digest;
}

// Puts the first eight digits of `digest` before the last extension: "IMG_1.JPG" becomes
// "IMG_1-ab12cd34.JPG", "a.tar.gz" becomes "a.tar-ab12cd34.gz", and a name without a dot gets them
// at its end. The result depends on nothing else, so a repeated upload arrives at the same name
// and finds its earlier file there.
std::string DisambiguatedPath(string_view path, string_view digest) {
  // A named copy, because `stem` and `ext` are views into it.
  const std::string name = base::PathBase(path);
  const size_t dot = name.rfind('.');
  const string_view stem =
      dot == std::string::npos ? string_view(name) : string_view(name).substr(0, dot);
  const string_view ext = dot == std::string::npos ? string_view() : string_view(name).substr(dot);
  return base::PathJoin(
      base::PathDir(path),
      std::string(stem) + "-" + std::string(digest.substr(0, 8)) + std::string(ext));
}

// ---- Backups

Backups::Backups(ServerImpl& server, state::Store& store, base::Clock& clock,
                 std::string inbox_root, std::string inbox_user, std::string thumbnail_dir)
    : server_(server),
      store_(store),
      clock_(clock),
      inbox_root_(std::move(inbox_root)),
      inbox_user_(std::move(inbox_user)),
      thumbnail_dir_(std::move(thumbnail_dir)) {}

// Without a library scope the server's own inbox applies, otherwise only the library's, never the
// server's as a fallback. Nullopt means uploads are off for this request: HandleUpload answers 403
// and HandleStorage reports them as disabled.
std::optional<Backups::Inbox> Backups::UploadInbox(const httpx::Request& r) const {
  const LibraryScope* scope = LibraryScopeFrom(r);
  if (scope == nullptr) {
    if (inbox_root_.empty() || !base::ValidPathSegment(inbox_user_)) return std::nullopt;
    return Inbox{inbox_root_, inbox_user_};
  }
  if (!scope->backup_enabled || !base::ValidPathSegment(scope->backup_user)) return std::nullopt;
  // Refused before MakeAbsolute could turn it into a real directory that nobody configured.
  if (base::CleanPath(scope->backup_inbox) == ".") return std::nullopt;
  auto dir = MakeAbsolute(scope->backup_inbox);
  if (!dir) return std::nullopt;
  // Both must hold: the inbox lies within the library's own roots and within what the server as a
  // whole may touch.
  if (!WithinDirectories(*dir, scope->roots) || !WithinDirectories(*dir, server_.AllowedRoots())) {
    return std::nullopt;
  }
  return Inbox{std::move(*dir), scope->backup_user};
}

// True while `dir` is a directory on the device it was first known on. If a disk is unplugged and
// the bare mount point remains, the path still exists but its device number differs, so the upload
// is refused.
bool Backups::InboxPresent(const std::string& dir) const {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Held through the sweep below as well, so a second upload to a new inbox waits until the sweep
  // is over.
  std::lock_guard lock(inbox_mu_);
  // try_emplace leaves an existing entry alone: the device first recorded stays the reference, and
  // a later one never replaces it.
  auto [it, first] = inbox_devices_.try_emplace(dir, st.st_dev);
  // A library's inbox is first known here: what a killed daemon left in it
  // goes now.
  if (first) {
    // Best effort: debris left in place is swept again on the next start.
    (void)base::RemoveStaleTempSiblings(base::PathJoin(dir, kUploadTempStem), kStaleTemporaryAge);
  }
  return first || it->second == st.st_dev;
}

// The hook, when set, runs between HandleUpload's look at the name and the placement, the very gap
// in which another upload can take it.
base::Result<void> Backups::Place(IncomingFile& file, const std::string& path) const {
  if (before_place_) before_place_(path);
  return file.PlaceAt(path);
}

// The upload is already in place when this runs, so nothing here fails the request: a missing or
// implausible `taken_at` is ignored and other failures are at most logged. The file's times change
// only after the claim is saved.
void Backups::NoteUploadCaptureClaim(string_view taken_at, const std::string& digest,
                                     const std::string& file) {
  std::optional<int64_t> seconds = ParseUploadTakenAt(taken_at, clock_.Now());
  if (!seconds) return;
  if (auto saved = store_.SaveCaptureClaim(digest, *seconds); !saved) {
    // A server that is closing has no catalog to claim in.
    if (base::Is(saved.error(), state::ErrClosed)) return;
    base::Logf("serve: 保存拍摄时间认领失败 sha={}: {}", digest.substr(0, 8),
               saved.error().Message());
    return;
  }
  // Access and modification time both become the claimed second.
  const struct timespec times[2] = {{*seconds, 0}, {*seconds, 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    base::Logf("serve: 对齐备份文件 mtime 失败 path={}: {}", file,
               base::Error::Os("chtimes", file, errno).Message());
  }
}

// Everything that can be judged from the request line is checked before the body is read, so a
// refused upload leaves no temporary file. After that the order is receive and verify, find a
// name, place, claim, note, answer.
void Backups::HandleUpload(httpx::ResponseWriter& w, httpx::Request& r) {
  std::optional<Inbox> inbox = UploadInbox(r);
  if (!inbox) return httpx::WriteError(w, kMsgUploadDisabled, 403);
  // The inbox is never made here: where it is missing, its disk is most
  // likely unplugged, and a folder made under the empty mount point would
  // hide the phone's only copy once the disk returns.
  if (!InboxPresent(inbox->dir)) return httpx::WriteError(w, kMsgInboxUnavailable, 503);
  const std::string digest = r.Path().substr(kUploadPrefix.size());
  if (!ValidDigest(digest)) return httpx::WriteError(w, kMsgBadDigest, 400);
  const string_view device = base::TrimSpace(r.Query().Get("device"));
  const string_view date = base::TrimSpace(r.Query().Get("date"));
  const string_view filename = base::TrimSpace(r.Query().Get("filename"));
  if (!base::ValidPathSegment(device)) return httpx::WriteError(w, kMsgBadDevice, 400);
  if (!ValidUploadDate(date)) return httpx::WriteError(w, kMsgBadDate, 400);
  if (!ValidUploadFilename(filename)) return httpx::WriteError(w, kMsgBadFilename, 400);
  // For example inbox/user/device/2024-05-01/IMG_1.JPG; each phone and day has a folder of its
  // own.
  const std::string target = base::PathJoin(
      base::PathJoin(base::PathJoin(base::PathJoin(inbox->dir, inbox->user), device), date),
      filename);
  // The added slash matters: without it "/data/inbox2" would pass as lying within "/data/inbox".
  if (!target.starts_with(inbox->dir + "/")) return httpx::WriteError(w, kMsgOutOfBounds, 400);

  // Received at the top of the inbox, where InboxPresent sweeps for leftovers; the device and date
  // folders are made only once the content has been verified.
  std::optional<ReceivedBody> body = ReceiveChecked(w, r, inbox->dir, kUploadTempPrefix, digest);
  if (!body) return;
  // With a valid pairDigest the suffix comes from that digest instead of the file's own, so two
  // files of a pair sent with the same one, say IMG_1.HEIC and IMG_1.MOV, still share a stem if
  // both have to be renamed. An absent or invalid value falls back to the file's own digest.
  const std::string pair = base::AsciiLower(base::TrimSpace(r.Query().Get("pairDigest")));
  const std::string& suffix_digest = ValidDigest(pair) ? pair : digest;

  // The target, or its disambiguated name once the target holds other
  // content; a name that another upload takes meanwhile is looked at again.
  std::string final_path = target;
  bool disambiguated = false;
  string_view status;
  for (int placements = 0; status.empty();) {
    if (IsRegularOccupant(final_path)) {
      auto same = FileMatchesDigest(final_path, digest);
      if (!same) return httpx::WriteError(w, kMsgReadExisting, 500);
      // Sending the same file again is no error: the stored copy stays and the received one is not
      // placed.
      if (*same) {
        status = kAlreadyPresent;
        break;
      }
      // There is no third name to try.
      if (disambiguated) return httpx::WriteError(w, kMsgDisambiguatedTaken, 409);
      final_path = DisambiguatedPath(target, suffix_digest);
      disambiguated = true;
      continue;
    }
    // Counts attempts to place, not turns of the loop: four are made, and the fifth is refused
    // with 500. Switching to the disambiguated name costs none and happens once at most.
    if (++placements > kMaxPlacements) return httpx::WriteError(w, kMsgPlace, 500);
    if (!base::MkdirAll(base::PathDir(final_path), 0755)) {
      return httpx::WriteError(w, kMsgMkdir, 500);
    }
    auto placed = Place(body->file, final_path);
    if (placed) {
      status = kStored;
    } else if (!base::Is(placed.error(), base::ErrExist) || IsDirectory(final_path)) {
      // A directory in the way is no file to compare with.
      return httpx::WriteError(w, kMsgPlace, 500);
    }
    // Otherwise another upload took the name meanwhile: its file is looked
    // at as one found before.
  }

  // From here on `final_path` is the file that holds the content, under whichever name, new or
  // found.
  NoteUploadCaptureClaim(r.Query().Get("takenAt"), digest, final_path);
  std::string answer_path = server_.RelativeToAllowed(final_path);
  // Both paths are kept: the first is what HandleStorage shows, the second is what it tests
  // against a library's roots before showing anything. Content that was already present counts as
  // received too.
  activity_.Note(answer_path, final_path, body->bytes, clock_.Now());
  WriteBackupAnswer(w, status, digest, answer_path, body->bytes);
}

void Backups::HandleCaptureClaim(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.Method() != "PUT" && r.Method() != "POST") {
    return httpx::WriteError(w, "方法不允许", 405);
  }
  const std::string digest = r.Path().substr(kClaimPrefix.size());
  if (!ValidDigest(digest)) return httpx::WriteError(w, kMsgBadDigest, 400);
  std::optional<int64_t> taken_at = ParseUploadTakenAt(r.Query().Get("takenAt"), clock_.Now());
  // Here the time is the whole request, so a bad one is refused, whereas an upload just goes
  // without it.
  if (!taken_at) return httpx::WriteError(w, kMsgBadTakenAt, 400);
  if (LibraryScopeFrom(r) != nullptr) {
    // A claim dates every file of that content: a library's phone may date
    // its own library's files, never another's.
    auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
    if (!catalog) return httpx::WriteError(w, kMsgCatalogRead, 500);
    bool own = false;
    // The same content may sit in several files, so the walk does not stop at the first match: one
    // file the request may not see is enough to refuse. Content found nowhere gets the same 403,
    // so the answer does not tell the two cases apart.
    for (const SnapshotMember& member : (*catalog)->members) {
      if (member.rendition.digest != digest) continue;
      if (!server_.VisibleToRequest(r, **catalog, member.file_id)) {
        return httpx::WriteError(w, kMsgClaimOutOfScope, 403);
      }
      own = true;
    }
    if (!own) return httpx::WriteError(w, kMsgClaimOutOfScope, 403);
  }
  if (auto saved = store_.SaveCaptureClaim(digest, *taken_at); !saved) {
    if (base::Is(saved.error(), state::ErrClosed)) return httpx::WriteError(w, kMsgNotReady, 503);
    return httpx::WriteError(w, kMsgClaimFailed, 500);
  }
  base::JSONWriter json;
  json.BeginObject()
      .Field("sha256", digest)
      .Field("status", "ok")
      .Field("takenAt", *taken_at)
      .EndObject();
  EncodeJSON(w, json);
}

// A digest the store does not know is answered without a snapshot. A file the request may not see
// is answered as an absent one, with exists false and no fileId.
void Backups::HandleHasContent(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string digest = base::AsciiLower(base::TrimSpace(r.Query().Get("sha256")));
  if (!ValidDigest(digest)) return httpx::WriteError(w, kMsgBadDigest, 400);
  auto file_id = store_.FileIDBySHA256(digest);
  if (!file_id) return httpx::WriteError(w, kMsgCatalogRead, 500);
  bool exists = false;
  // The outer result was the lookup's success; this inner optional says whether it found a file.
  if (*file_id) {
    auto catalog = server_.SnapshotWithin(std::chrono::nanoseconds::zero());
    if (!catalog) return httpx::WriteError(w, kMsgCatalogRead, 500);
    exists = server_.VisibleToRequest(r, **catalog, **file_id);
  }
  base::JSONWriter json;
  json.BeginObject().Field("exists", exists);
  if (exists) json.Field("fileId", **file_id);
  json.Field("sha256", digest).EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
