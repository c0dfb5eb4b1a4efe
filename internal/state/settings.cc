// Scan facts and settings kept in meta (the new-file count, the time of the
// last scan, the capture-time rules version, the live scan status, the
// organise records), the missing list, and the capture claims phones report.
// None of the setters raises the generation.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace internal {
namespace {

// These texts are the row keys in meta. Changing one makes the value stored under the old key read
// as absent: a count or time of 0, an empty version, no status, or an empty record map.
constexpr std::string_view kSummaryNewKey = "summary.new";
constexpr std::string_view kGeneratedAtKey = "generatedAt";
constexpr std::string_view kTimeAlgorithmKey = "time.algorithm";
constexpr std::string_view kScanStatusKey = "scan.status";
constexpr std::string_view kOrganizeDoneKey = "organize.done";

// A SHA-256 digest in hex: 32 bytes at two characters each.
constexpr size_t kDigestLength = 64;

// Go's strconv.ParseInt(text, 10, 64) and strconv.Atoi, with their error
// texts; `func` names which.
base::Result<int64_t> ParseInt(std::string_view text, std::string_view func) {
  // The message quotes the whole input, sign included, as in strconv.Atoi: parsing "4x": invalid
  // syntax.
  auto fail = [&](std::string_view reason) {
    return std::unexpected(base::Error::New(
        fmt::format("strconv.{}: parsing {}: {}", func, base::Quote(text), reason)));
  };
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // Catches a lone sign as well as empty text.
  if (digits.empty()) return fail("invalid syntax");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap without notice. For the digit
    // 6 the limit is (18446744073709551615 - 6) / 10 = 1844674407370955160, so 1844674407370955161
    // followed by a 6 is refused, while a 5 there still fits.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fail("value out of range");
    }
    value = value * 10 + digit;
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 is in range only behind a minus
  // sign.
  if (value > kMax + (negative ? 1 : 0)) return fail("value out of range");
  // Two's complement: -(2^63) is reached through the unsigned negation.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// The map is walked in key order, so equal records give equal text whatever order they were added
// in.
std::string EncodeOrganizeMap(const std::map<std::string, OrganizeRecord>& records) {
  base::JSONWriter out;
  out.BeginObject();
  for (const auto& [dir, record] : records) {
    out.Key(dir);
    WriteJSON(out, record);
  }
  out.EndObject();
  return out.Take();
}

// "organize.done" as a map; absent or empty is an empty map.
base::Result<std::map<std::string, OrganizeRecord>> ReadOrganizeMap(sqlite::Db& db) {
  auto text = TRY(ReadMeta(db, kOrganizeDoneKey));
  if (!text || text->empty()) return std::map<std::string, OrganizeRecord>{};
  // A text that does not decode is an error, not an empty map: MarkOrganized would write the empty
  // map back and lose the stored records.
  return DecodeOrganizeMap(*text);
}

}  // namespace

// An absent row is 0, but a row holding "" is an error. Takes no lock: the Store method calls it
// with mu_ held, and the snapshot reads it within its own transaction.
base::Result<int64_t> ReadSummaryNew(sqlite::Db& db) {
  auto text = TRY(ReadMeta(db, kSummaryNewKey));
  if (!text) return 0;
  // "Atoi" only changes the function named in the error; the parsing and the 64-bit range are the
  // same as for generatedAt.
  return TRY_WRAP(ParseInt(*text, "Atoi"), "state: summary.new 非法 {}", base::Quote(*text));
}

base::Result<int64_t> ReadGeneratedAt(sqlite::Db& db) {
  auto text = TRY(ReadMeta(db, kGeneratedAtKey));
  if (!text) return 0;
  return TRY_WRAP(ParseInt(*text, "ParseInt"), "state: generatedAt 非法 {}", base::Quote(*text));
}

// Two ids may share a path, so file_id breaks the tie and the order is repeatable.
base::Result<std::vector<MissingRecord>> ReadMissingRows(sqlite::Db& db) {
  auto stmt = TRY(db.Prepare("SELECT file_id, path FROM missing ORDER BY path, file_id"));
  std::vector<MissingRecord> rows;
  while (TRY(stmt.Step())) rows.push_back({.file_id = stmt.Text(0), .path = stmt.Text(1)});
  return rows;
}

}  // namespace internal

// ---- Missing files

base::Result<void> Store::ReplaceMissing(const std::vector<MissingRecord>& records) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The write transaction starts before the old rows are read, so no other connection can change
  // them between the comparison and the commit. A TRY that returns early leaves the transaction to
  // its destructor, which rolls back.
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  std::unordered_map<std::string, std::string> stored;
  {
    // The inner scope lets go of the SELECT before the rows it walked are deleted.
    auto stmt = TRY(db_->Prepare("SELECT file_id, path FROM missing"));
    while (TRY(stmt.Step())) stored.emplace(stmt.Text(0), stmt.Text(1));
  }
  TRY(db_->Run("DELETE FROM missing"));
  // What the table holds afterwards: a later record with the same key wins.
  std::unordered_map<std::string, std::string> written;
  for (const MissingRecord& record : records) {
    // A record without an id is keyed by its path: {"", "r/c.jpg"} is stored with r/c.jpg in both
    // columns. Under an empty key, such records would overwrite one another.
    const std::string& key = record.file_id.empty() ? record.path : record.file_id;
    auto stmt =
        TRY(db_->Prepare("INSERT INTO missing(file_id, path) VALUES (?1, ?2) "
                         "ON CONFLICT(file_id) DO UPDATE SET path = excluded.path"));
    TRY(stmt.Bind(1, key));
    TRY(stmt.Bind(2, record.path));
    TRY(stmt.Exec());
    // Mirrors the upsert: {f1, r/old.jpg} then {f1, r/a.jpg} leaves f1 with r/a.jpg in the table
    // and here.
    written[key] = record.path;
  }
  // Comparing contents ignores order and catches what a count of records would miss: f1, f1, c
  // over a stored f1, f2, c is three records, but only two keys. An equal set commits without
  // raising the generation.
  if (written == stored) return tx.Commit();
  TRY(CommitGeneration(tx, "replaceMissing"));
  return {};
}

base::Result<std::vector<MissingRecord>> Store::ReadMissingRows() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The prefix picks the free function; the bare name would find this method itself.
  return internal::ReadMissingRows(*db_);
}

// ---- Scan facts

base::Result<void> Store::SetSummaryNew(int64_t count) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::WriteMeta(*db_, internal::kSummaryNewKey, fmt::format("{}", count));
}

base::Result<int64_t> Store::ReadSummaryNew() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadSummaryNew(*db_);
}

base::Result<void> Store::SetGeneratedAt(int64_t unix_seconds) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::WriteMeta(*db_, internal::kGeneratedAtKey, fmt::format("{}", unix_seconds));
}

base::Result<int64_t> Store::ReadGeneratedAt() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadGeneratedAt(*db_);
}

// Absent reads as "", so callers cannot tell it from a stored empty text.
base::Result<std::string> Store::TimeAlgorithmVersion() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto text = TRY(internal::ReadMeta(*db_, internal::kTimeAlgorithmKey));
  return text.value_or("");
}

base::Result<void> Store::SetScanStatus(const state::ScanStatus& status) {
  // Encoded before the lock is taken, so mu_ is held only for the write.
  base::JSONWriter out;
  WriteJSON(out, status);
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::WriteMeta(*db_, internal::kScanStatusKey, out.str());
}

// Inside Store the bare name ScanStatus is this method, hence state:: before the type. A failed
// read of meta is still an error; only the content of the text can turn into nullopt.
base::Result<std::optional<state::ScanStatus>> Store::ScanStatus() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto text = TRY(internal::ReadMeta(*db_, internal::kScanStatusKey));
  if (!text) return std::nullopt;
  // A status nobody can read is no status: the next writer replaces it.
  auto status = internal::DecodeScanStatus(*text);
  if (!status || status->phase.empty()) return std::nullopt;
  return std::move(*status);
}

base::Result<void> Store::MarkOrganized(std::string_view directory, int64_t files,
                                        int64_t unix_seconds) {
  const std::string cleaned = base::CleanPath(directory);
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // All directories share one row, so marking one rewrites the whole map. Reading and writing
  // under the same lock keeps two marks through this Store from dropping each other's entry.
  auto records = TRY(internal::ReadOrganizeMap(*db_));
  records[cleaned] = state::OrganizeRecord{.at = unix_seconds, .files = files, .version = 1};
  return internal::WriteMeta(*db_, internal::kOrganizeDoneKey,
                             internal::EncodeOrganizeMap(records));
}

base::Result<std::optional<state::OrganizeRecord>> Store::OrganizeRecord(
    std::string_view directory) {
  const std::string cleaned = base::CleanPath(directory);
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto records = TRY(internal::ReadOrganizeMap(*db_));
  // An exact match on the cleaned path: a record for /photos/2021 says nothing about /photos.
  auto it = records.find(cleaned);
  // Entries of another version were written under other rules.
  if (it == records.end() || it->second.version != 1) return std::nullopt;
  return it->second;
}

// ---- Capture claims

base::Result<void> Store::SaveCaptureClaim(std::string_view sha256, int64_t taken_at) {
  const std::string digest = base::AsciiLower(base::TrimSpace(sha256));
  // A malformed claim is dropped and reported as success, even on a closed store, as this comes
  // before the check of db_. The length is taken after trimming, so 64 characters with a blank on
  // either side pass.
  if (digest.size() != internal::kDigestLength || taken_at <= 0) return {};
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The last claim saved wins, even if its time is earlier than the stored one.
  auto stmt = TRY(db_->Prepare(
      "INSERT INTO capture_claims(sha256, taken_at, source) VALUES (?1, ?2, 'photokit') "
      "ON CONFLICT(sha256) DO UPDATE SET taken_at = excluded.taken_at, source = excluded.source"));
  TRY(stmt.Bind(1, digest));
  TRY(stmt.Bind(2, taken_at));
  return stmt.Exec();
}

base::Result<std::map<std::string, int64_t>> Store::CaptureClaims() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Repeats the rule of SaveCaptureClaim for rows that were written some other way.
  auto stmt = TRY(db_->Prepare("SELECT sha256, taken_at FROM capture_claims WHERE taken_at > 0"));
  std::map<std::string, int64_t> claims;
  while (TRY(stmt.Step())) claims.emplace(stmt.Text(0), stmt.Int64(1));
  return claims;
}

}  // namespace korvalin::state
