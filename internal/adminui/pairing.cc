// Pairing codes, bindings and library tokens of LibraryCatalog.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "internal/adminui/adminui_internal.h"
#include "internal/adminui/json_fields.h"
#include "internal/adminui/library_catalog.h"
#include "internal/adminui/store.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace korvalin::adminui {
namespace {

using TimePoint = LibraryCatalog::TimePoint;

constexpr size_t kPairingCodeBytes = 16;
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxAccountIDRunes = 128;
// A name may be empty, unlike an account id, which needs at least one character.
constexpr size_t kMaxAccountNameRunes = 64;

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and
// the local zone's offset, "Z" for UTC: how library-pairing.json has always
// written its expiry times.
std::string FormatRFC3339Nano(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is never negative. A quarter second before
  // 1970 gives whole = -1 and nanos = 750000000, where truncation would give a negative fraction.
  const auto whole = floor<seconds>(t);
  const int64_t nanos = duration_cast<nanoseconds>(t - whole).count();
  const time_t epoch_seconds = system_clock::to_time_t(whole);
  // localtime_r fills this local copy instead of a buffer shared between threads, and also sets
  // tm_gmtoff, which the offset below needs.
  std::tm local{};
  ::localtime_r(&epoch_seconds, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000 ns becomes "000005000" and then
    // ".000005". As nanos isn't zero, a nonzero digit is always found and the fraction can't end
    // up empty.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) return out + "Z";
  // The sign is written once, apart from the digits. An offset of -210 minutes gives "-03:30";
  // dividing the negative number would put a sign on both parts.
  const long magnitude = std::abs(offset_minutes);
  return out + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                           magnitude % 60);
}

// `digits` decimal digits at `pos`, advancing it.
std::optional<int> Digits(std::string_view text, size_t& pos, size_t digits) {
  // Checking the length first keeps the loop inside the text. On failure pos stays where it was,
  // since it moves only after all digits are read.
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

// Consumes the character only when it is there. A false answer leaves pos unchanged, so
// ParseRFC3339 can also use it to probe for an optional "." or "Z".
bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "2006-01-02T15:04:05[.frac](Z|±hh:mm)" with every field in range.
std::optional<TimePoint> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  size_t pos = 0;
  // Fields must have their exact width, so "2024-1-02" fails at the month. Date and time ranges
  // are checked together further down, once all fields are known.
  const auto year = Digits(text, pos, 4);
  if (!year || !Expect(text, pos, '-')) return std::nullopt;
  const auto month = Digits(text, pos, 2);
  if (!month || !Expect(text, pos, '-')) return std::nullopt;
  const auto day = Digits(text, pos, 2);
  if (!day || !Expect(text, pos, 'T')) return std::nullopt;
  const auto hour = Digits(text, pos, 2);
  if (!hour || !Expect(text, pos, ':')) return std::nullopt;
  const auto minute = Digits(text, pos, 2);
  if (!minute || !Expect(text, pos, ':')) return std::nullopt;
  const auto second = Digits(text, pos, 2);
  if (!second) return std::nullopt;
  int64_t nanos = 0;
  if (Expect(text, pos, '.')) {
    size_t digits = 0;
    // pos passes over every fractional digit, but nanos takes only the first nine, which also
    // keeps it from overflowing.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');  // finer digits are dropped
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives nanos = 5 after one digit, and eight
    // multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!Expect(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto oh = Digits(text, pos, 2);
    if (!oh || !Expect(text, pos, ':')) return std::nullopt;
    const auto om = Digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so "-03:30" gives -210 minutes.
    offset_minutes = sign * (*oh * 60 + *om);
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                            std::chrono::day(unsigned(*day))};
  // ok() knows month lengths and leap years, so 30 February is refused. A leap second written as
  // 60 is refused as well.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 12:00+08:00 becomes 04:00. The sum is held
  // in whole seconds, whose range fits any four-digit year, so nothing overflows before the limits
  // below are applied.
  const sys_seconds utc =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset_minutes);
  // The clock counts nanoseconds, about 292 years either side of 1970; times
  // beyond are as good as never and always.
  constexpr auto kLatest = floor<seconds>(TimePoint::max());
  constexpr auto kEarliest = ceil<seconds>(TimePoint::min());
  if (utc >= kLatest) return TimePoint(kLatest.time_since_epoch());
  if (utc <= kEarliest) return TimePoint(kEarliest.time_since_epoch());
  // The fraction is added only after the limits. utc is then at least one second below kLatest,
  // and a fraction under a second can't push it over.
  return TimePoint(utc.time_since_epoch()) + nanoseconds(nanos);
}

// One entry as the file holds it. The expiry stays text so that EnsureCodesLocked can tell an
// absent time from a malformed one.
struct StoredPairing {
  std::string code;
  std::string library_id;
  std::string expires;
};

base::Result<void> ReadStoredPairing(const base::JSON& item, StoredPairing& p) {
  const base::JSONField fields[] = {
      {"code", &p.code}, {"libraryId", &p.library_id}, {"expires", &p.expires}};
  return base::ReadJSONObject(item, fields, {"adminui.storedPairing"});
}

// Pair and PairStatus both clean the id here, so bindings are stored and compared in the same
// form. No value means the id was refused, and both answer ErrBadAccount.
std::optional<std::string> CleanAccountID(std::string_view account_id) {
  return internal::CleanText(account_id, 1, kMaxAccountIDRunes);
}

// What pairing `account` with the library would do.
struct PairDecision {
  std::string_view result;
  std::string library_name;
  // Holds the bound account's name when the library is taken, the other library's name when the
  // account is bound elsewhere, and nothing otherwise.
  std::string conflict_name;
};

std::optional<PairDecision> DecidePair(const std::vector<LibraryUser>& libraries,
                                       std::string_view library_id, std::string_view account) {
  auto library = std::find_if(libraries.begin(), libraries.end(),
                              [&](const LibraryUser& l) { return l.id == library_id; });
  if (library == libraries.end()) return std::nullopt;
  // Tested before the taken case, since the library's own account must not be reported as a
  // conflict. Account ids are never empty after CleanAccountID, so an unbound library can't match
  // here.
  if (library->bound_account_id == account) {
    return PairDecision{serve::kPairAlreadyBound, library->name, ""};
  }
  if (!library->bound_account_id.empty()) {
    return PairDecision{serve::kPairLibraryTaken, library->name, library->bound_account_name};
  }
  // Reached only for an unbound library. The first other library with this account decides the
  // answer.
  for (const LibraryUser& other : libraries) {
    if (other.id != library_id && other.bound_account_id == account) {
      return PairDecision{serve::kPairAccountBoundElsewhere, library->name, other.name};
    }
  }
  return PairDecision{serve::kPairAvailable, library->name, ""};
}

}  // namespace

// Loads the pairing file once, on first need. The methods here call it with mu_ held and before
// they touch codes_, which is otherwise an empty optional.
base::Result<void> LibraryCatalog::EnsureCodesLocked() {
  if (codes_) return {};
  // Created before reading: a damaged file fails this first caller only, and
  // the next issued code replaces it.
  codes_.emplace();
  std::optional<std::string> text = TRY(internal::ReadIfExists(pairing_path_));
  if (!text) return {};
  const std::vector<StoredPairing> stored = TRY(internal::ReadListFile<StoredPairing>(
      *text, "codes", "[]adminui.storedPairing", ReadStoredPairing));
  // Filled apart from codes_, so an unreadable time halfway through leaves no half-loaded set
  // behind.
  std::map<std::string, LivePairing> loaded;
  for (const StoredPairing& p : stored) {
    // An entry without an expiry keeps the clock's epoch, which makes its code long expired rather
    // than everlasting.
    TimePoint expires{};
    if (!p.expires.empty()) {
      std::optional<TimePoint> parsed = ParseRFC3339(p.expires);
      if (!parsed) {
        return base::Failf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": bad format",
                           base::Quote(p.expires));
      }
      expires = *parsed;
    }
    // Comes after the time check, so a malformed expiry fails the load even on an entry that would
    // be skipped here.
    if (p.code.empty() || p.library_id.empty()) continue;
    loaded[p.code] = {p.library_id, expires};  // a repeated code keeps its last entry
  }
  *codes_ = std::move(loaded);
  return {};
}

base::Result<void> LibraryCatalog::SaveCodesLocked() {
  base::JSONWriter json;
  json.BeginObject().Key("codes").BeginArray();
  // Writes the whole map over the old file without filtering, so expired codes of other libraries
  // are kept too. codes_ must already be loaded.
  for (const auto& [code, live] : *codes_) {
    json.BeginObject()
        .Field("code", code)
        .Field("libraryId", live.library_id)
        .Field("expires", FormatRFC3339Nano(live.expires))
        .EndObject();
  }
  json.EndArray().EndObject();
  return WriteSecretFile(pairing_path_, json.str() + "\n");
}

base::Result<void> LibraryCatalog::RetireCodesLocked(std::string_view library_id) {
  // Without loading first, codes that exist only in the file would be missed and would stay
  // usable.
  TRY(EnsureCodesLocked());
  // When no code belonged to the library, the file already agrees with the map and the write is
  // skipped.
  if (std::erase_if(
          *codes_, [&](const auto& entry) { return entry.second.library_id == library_id; }) == 0) {
    return {};
  }
  if (auto saved = SaveCodesLocked(); !saved) {
    codes_.reset();  // the next use reads the file again
    return std::unexpected(saved.error());
  }
  return {};
}

// Reads the file on each call, and an absent file counts as no grants. An unreadable one is an
// error, so Pair and Unbind can't overwrite it with a shorter list.
base::Result<std::vector<LibraryCatalog::Grant>> LibraryCatalog::ReadGrantsLocked() {
  std::optional<std::string> text = TRY(internal::ReadIfExists(grants_path_));
  if (!text) return std::vector<Grant>{};
  return internal::ReadListFile<Grant>(
      *text, "grants", "[]adminui.libraryGrant", [](const base::JSON& item, Grant& g) {
        const base::JSONField fields[] = {
            {"libraryId", &g.library_id}, {"accountId", &g.account_id}, {"token", &g.token}};
        return base::ReadJSONObject(item, fields, {"adminui.libraryGrant"});
      });
}

base::Result<void> LibraryCatalog::WriteGrantsLocked(const std::vector<Grant>& grants) {
  base::JSONWriter json;
  json.BeginObject().Key("grants").BeginArray();
  for (const Grant& g : grants) {
    json.BeginObject()
        .Field("libraryId", g.library_id)
        .Field("accountId", g.account_id)
        .Field("token", g.token)
        .EndObject();
  }
  json.EndArray().EndObject();
  auto written = WriteSecretFile(grants_path_, json.str());
  // Before the write returns: a revoked token fails the next request.
  if (index_wanted_.load(std::memory_order_acquire)) RebuildIndexLocked();
  return written;
}

// Without rotate, a live code is handed out again, so asking twice shows the same code. With
// rotate, or when no live code exists, the library's old codes are dropped and a new one is made.
base::Result<LibraryCatalog::Pairing> LibraryCatalog::IssuePairing(std::string_view library_id,
                                                                   bool rotate, TimePoint now) {
  std::lock_guard lock(mu_);
  std::optional<std::vector<LibraryUser>> libraries = TRY(ReadLocked());
  LibraryUser* library = FindLibrary(libraries, library_id);
  if (library == nullptr) return std::unexpected(ErrLibraryNotFound);
  TRY(EnsureCodesLocked());
  if (!rotate) {
    for (const auto& [code, live] : *codes_) {
      // The comparison is strict: a code that expires exactly at now is already dead.
      // UsersForPairLocked applies the same test, so a code returned here is accepted there at the
      // same instant.
      if (live.library_id == library_id && now < live.expires) return Pairing{code, *library};
    }
  }
  // Removing the old codes first leaves the library with just the new one, and also clears out its
  // expired codes.
  std::erase_if(*codes_, [&](const auto& entry) { return entry.second.library_id == library_id; });
  std::string code = TRY(base::RandomHex(kPairingCodeBytes));
  (*codes_)[code] = {std::string(library_id), now + kPairingCodeLifetime};
  // The code is returned only once it is on disk. After a failed write the map holds a code the
  // file lacks, so the map is dropped.
  if (auto saved = SaveCodesLocked(); !saved) {
    codes_.reset();  // the next use reads the file again
    return std::unexpected(saved.error());
  }
  return Pairing{std::move(code), *library};
}

// The shared gate of PairStatus and Pair: it checks the code before reading the library list, then
// hands that list over for the decision. The code is not spent here.
base::Result<std::vector<LibraryUser>> LibraryCatalog::UsersForPairLocked(
    std::string_view library_id, std::string_view code, TimePoint now) {
  TRY(EnsureCodesLocked());
  auto live = codes_->find(std::string(code));
  // An unknown code, a code of another library and an expired code all give the same error, so the
  // caller can't tell which one it was.
  if (live == codes_->end() || live->second.library_id != library_id ||
      !(now < live->second.expires)) {
    return std::unexpected(ErrPairingCodeInvalid);
  }
  std::optional<std::vector<LibraryUser>> libraries = TRY(ReadLocked());
  if (!libraries) return std::unexpected(ErrLibraryNotFound);
  return std::move(*libraries);
}

// Makes the same decision as Pair but writes nothing and leaves the code usable, so a client can
// ask first and pair afterwards with the same code.
base::Result<serve::PairStatusAnswer> LibraryCatalog::PairStatus(std::string_view library_id,
                                                                 std::string_view code,
                                                                 std::string_view account_id,
                                                                 TimePoint now) {
  const std::optional<std::string> account = CleanAccountID(account_id);
  if (!account) return std::unexpected(ErrBadAccount);
  std::lock_guard lock(mu_);
  const std::vector<LibraryUser> libraries = TRY(UsersForPairLocked(library_id, code, now));
  std::optional<PairDecision> decided = DecidePair(libraries, library_id, *account);
  if (!decided) return std::unexpected(ErrLibraryNotFound);
  // In this case the answer carries only conflict_name, the name of the library that the account
  // is bound to now.
  if (decided->result == serve::kPairAccountBoundElsewhere) decided->library_name.clear();
  return serve::PairStatusAnswer{std::string(decided->result), std::move(decided->library_name),
                                 std::move(decided->conflict_name)};
}

// Checks the input and the code, decides, edits the lists in memory, and only then writes: codes
// first, then libraries, then grants. An error before the codes are retired leaves the library and
// grant files as they were.
serve::PairAnswer LibraryCatalog::Pair(std::string_view library_id, std::string_view code,
                                       std::string_view account_id, std::string_view account_name,
                                       TimePoint now) {
  const std::optional<std::string> account = CleanAccountID(account_id);
  const std::optional<std::string> name =
      internal::CleanText(account_name, 0, kMaxAccountNameRunes);
  if (!account || !name) return {.error = ErrBadAccount};
  std::lock_guard lock(mu_);
  auto users = UsersForPairLocked(library_id, code, now);
  if (!users) return {.error = users.error()};
  std::vector<LibraryUser>& libraries = *users;
  const std::optional<PairDecision> decided = DecidePair(libraries, library_id, *account);
  if (!decided) return {.error = ErrLibraryNotFound};
  const std::string result(decided->result);
  // The rejection still carries the result and the library's name. It returns before the code is
  // retired, so the code stays valid for the bound account.
  if (result == serve::kPairLibraryTaken) {
    return {.result = result, .library_name = decided->library_name, .error = ErrPairRejected};
  }
  auto read = ReadGrantsLocked();
  if (!read) return {.error = read.error()};
  std::vector<Grant>& grants = *read;
  // Pairing again with the same account returns the existing token and does not spend the code. If
  // no grant with a token is found, the flow goes on and issues a new one.
  if (result == serve::kPairAlreadyBound) {
    for (const Grant& g : grants) {
      if (g.library_id == library_id && g.account_id == *account && !g.token.empty()) {
        return {.token = g.token, .result = result, .library_name = decided->library_name};
      }
    }
  }
  // Moves the account: if it was bound to library B and now pairs with A, B loses its binding and
  // its grants. An account therefore ends up with one library.
  if (result == serve::kPairAccountBoundElsewhere) {
    for (LibraryUser& other : libraries) {
      if (other.id == library_id || other.bound_account_id != *account) continue;
      other.bound_account_id.clear();
      other.bound_account_name.clear();
      std::erase_if(grants, [&](const Grant& g) { return g.library_id == other.id; });
    }
  }
  // Drawn before anything is written, so a failure here costs neither the code nor an existing
  // binding.
  auto token = base::RandomHex(kTokenBytes);
  if (!token) return {.error = token.error()};
  // A code pairs once: spent before the binding is written, so that no
  // second account can use it, even when writing fails.
  if (auto retired = RetireCodesLocked(library_id); !retired) return {.error = retired.error()};
  // Reusing the library's entry overwrites its old token, so the old token stops matching once the
  // grants are written.
  auto grant = std::find_if(grants.begin(), grants.end(),
                            [&](const Grant& g) { return g.library_id == library_id; });
  if (grant == grants.end()) {
    grants.push_back({std::string(library_id), *account, *token});
  } else {
    *grant = {std::string(library_id), *account, *token};
  }
  for (LibraryUser& l : libraries) {
    if (l.id != library_id) continue;
    l.bound_account_id = *account;
    // An empty name is allowed and keeps whatever name is stored.
    if (!name->empty()) l.bound_account_name = *name;
  }
  // The binding is written before the grants. If the second write fails, an old grant for a
  // different account can't open the library, because BoundIn compares its account with the new
  // binding.
  if (auto written = WriteLocked(libraries); !written) return {.error = written.error()};
  if (auto written = WriteGrantsLocked(grants); !written) return {.error = written.error()};
  return {.token = std::move(*token), .result = result, .library_name = decided->library_name};
}

base::Result<void> LibraryCatalog::Unbind(std::string_view library_id) {
  std::lock_guard lock(mu_);
  std::optional<std::vector<LibraryUser>> libraries = TRY(ReadLocked());
  // Points into the list, so the changes made through it below are what WriteLocked saves.
  LibraryUser* library = FindLibrary(libraries, library_id);
  if (library == nullptr) return std::unexpected(ErrLibraryNotFound);
  // A code shown before the unbinding must not pair a new account.
  TRY(RetireCodesLocked(library_id));
  library->bound_account_id.clear();
  library->bound_account_name.clear();
  // Read before either list is written, so a damaged grants file stops the unbinding while the
  // stored binding is intact. The codes are already retired by then.
  std::vector<Grant> grants = TRY(ReadGrantsLocked());
  std::erase_if(grants, [&](const Grant& g) { return g.library_id == library_id; });
  // Clearing the binding first means that a token left behind by a failed grants write finds no
  // library, as BoundIn refuses unbound ones.
  TRY(WriteLocked(*libraries));
  return WriteGrantsLocked(grants);
}

LibraryCatalog::FileStamp LibraryCatalog::StampOf(const std::string& path) {
  struct stat st;
  // Any failure of stat, not just an absent file, gives the default stamp.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Several marks are taken because one may miss a change. A file replaced by a rename has another
  // inode, and ctime moves even when mtime is set back.
  return {.exists = true,
          .device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<int64_t>(st.st_size),
          .mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
          .ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// A token counts only if its grant and the library's current binding name the same account. The
// result points into libraries and is valid only as long as that list is.
const LibraryUser* LibraryCatalog::BoundIn(const std::vector<Grant>& grants,
                                           const std::vector<LibraryUser>& libraries,
                                           std::string_view token) {
  const Grant* match = nullptr;
  for (const Grant& g : grants) {
    // The comparison stands first and the loop never stops early, so the time taken does not show
    // which grant matched. The first match is kept.
    if (internal::ConstantTimeEqual(g.token, token) && match == nullptr) match = &g;
  }
  if (match == nullptr) return nullptr;
  for (const LibraryUser& l : libraries) {
    // An unbound library is bound to no account, not to an empty one.
    if (l.id == match->library_id && !l.bound_account_id.empty() &&
        l.bound_account_id == match->account_id) {
      return &l;
    }
  }
  return nullptr;
}

// Reads both files on each call, so changes on disk count at once. A read error answers like an
// unknown token, which denies access when in doubt.
std::optional<LibraryUser> LibraryCatalog::BoundLibraryLocked(std::string_view token) {
  auto grants = ReadGrantsLocked();
  if (!grants) return std::nullopt;
  auto libraries = ReadLocked();
  if (!libraries) return std::nullopt;
  if (!*libraries) return std::nullopt;
  const LibraryUser* library = BoundIn(*grants, **libraries, token);
  if (library == nullptr) return std::nullopt;
  // Returns a copy, because the list that library points into ends with this function.
  return *library;
}

namespace {

serve::LibraryTokenScope ScopeOf(const LibraryUser& library) {
  serve::LibraryTokenScope scope{.library_id = library.id,
                                 .backup_enabled = library.backup_enabled,
                                 .backup_inbox = library.backup_inbox,
                                 .backup_user = library.backup_user,
                                 .found = true};
  for (const LibraryDir& dir : library.directories) {
    // A folder without a path is left out of the scope.
    if (!dir.path.empty()) scope.folders.push_back(dir.path);
  }
  return scope;
}

}  // namespace

serve::LibraryTokenScope LibraryCatalog::ScopeForToken(std::string_view token) {
  // A stored grant may have an empty token, which an empty request token would equal, so empty
  // tokens are turned away before the lookup.
  if (token.empty()) return {};
  std::lock_guard lock(mu_);
  std::optional<LibraryUser> library = BoundLibraryLocked(token);
  if (!library) return {};
  return ScopeOf(*library);
}

// Answers from the in-memory index, without taking mu_ or reading the two files itself, unlike
// ScopeForToken. The first call with a token starts the watching.
serve::TokenView LibraryCatalog::TryTokenView(std::string_view token) {
  using Known = serve::TokenView::Known;
  if (token.empty()) return {.known = Known::kNotLibrary};
  // The plain load spares later calls the costlier exchange. When several threads arrive at first,
  // exchange lets exactly one of them call StartWatching.
  if (!watch_started_.load(std::memory_order_acquire) && !watch_started_.exchange(true)) {
    StartWatching();
  }
  // Holding the shared pointer keeps this index alive through the scan, even if another thread
  // puts a new one in its place.
  const std::shared_ptr<const TokenIndex> index = CurrentIndex();
  // With no readable index the token can't be ruled out, so this returns a default view instead of
  // an explicit kNotLibrary.
  if (!index || !index->readable) return {};
  const TokenIndex::Entry* match = nullptr;
  for (const TokenIndex::Entry& e : index->entries) {
    // Scans all entries for the same reason as BoundIn: the time must not depend on where the
    // match lies.
    if (internal::ConstantTimeEqual(e.token, token) && match == nullptr) match = &e;
  }
  if (match == nullptr) return {.known = Known::kNotLibrary};
  return match->view;
}

// A narrower form of ScopeForToken that leaves out the backup settings. found tells whether the
// token belongs to a bound library, as an empty folder list alone does not.
serve::LibraryGrant LibraryCatalog::LibraryGrantForToken(std::string_view token) {
  serve::LibraryTokenScope scope = ScopeForToken(token);
  return {std::move(scope.library_id), std::move(scope.folders), scope.found};
}

bool LibraryCatalog::SystemPhotosForToken(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  std::optional<LibraryUser> library = BoundLibraryLocked(token);
  // An unknown token and a library with the setting off both answer false.
  return library && library->system_photos_enabled;
}

}  // namespace korvalin::adminui
