// Running the PhotoKit tool: finding it, its one-shot commands, the export
// session, and reading what it answers.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/photosystem/photosystem.h"

namespace korvalin::photosystem {
namespace {

// Turns each request into a run of the external tool at Helper::bin, and turns its output, exit
// status and files back into values or errors. List, ExportOriginal and Delete go through
// RunCommand, which runs one process to its end. OpenJPEGSession instead keeps one process alive
// behind a JPEGSession, whose Export writes one JSON line and reads one back. The session's
// process_ is the state shared between those calls: Export needs it open, and Close waits for the
// process and then clears it. Both kinds of export also check the file on disk, since a good
// answer alone does not prove that bytes were written.
constexpr auto kDefaultRunTimeout = std::chrono::seconds(600);
// A line of the tool's output longer than this ends the read.
constexpr size_t kMaxLine = 1 << 20;
// The whole listing of a large library must fit; the cap only guards memory.
constexpr size_t kMaxListOutput = size_t{1} << 30;
constexpr int kDefaultExportEdge = 1024;

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// "<context>: <failure> (<standard error>)", keeping the failure in the chain.
base::Error RunError(std::string_view context, const base::Error& failure,
                     std::string_view standard_error) {
  // Empty standard error still leaves its brackets, so a tool that cannot be started reads
  // "photosystem list: ... ()".
  return base::Error::WithCause(
      fmt::format("{}: {} ({})", context, failure.Message(), Trimmed(standard_error)), failure);
}

base::Result<void> CheckBin(const std::string& bin) {
  if (base::TrimSpace(bin).empty()) return base::Fail("photosystem: helper bin empty");
  return {};
}

// Runs one command of the tool to its end; its standard output on success.
base::Result<std::string> RunCommand(const Helper& helper, const base::CancelToken& context,
                                     std::string_view name, std::vector<std::string> args,
                                     size_t max_output = 16 << 20) {
  // Checked before anything is built, so a blank path gets its own message instead of a failed
  // start.
  TRY(CheckBin(helper.bin));
  base::ProcessOptions options;
  options.argv = {helper.bin};
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  // Zero, the default of Helper::timeout, and negative values both select 600 s; a caller's 100 ms
  // stays 100 ms.
  options.timeout = helper.timeout > std::chrono::milliseconds::zero()
                        ? helper.timeout
                        : std::chrono::milliseconds(kDefaultRunTimeout);
  options.cancel = context;
  options.max_output = max_output;
  const std::string what = fmt::format("photosystem {}", name);
  auto run = base::RunProcess(options);
  // Without a result there is no standard error to quote. A run that started but failed carries
  // both its error and the tool's own words.
  if (!run) return std::unexpected(RunError(what, run.error(), ""));
  if (!run->Ok()) return std::unexpected(RunError(what, *run->error, run->err));
  return std::move(run->out);
}

base::Result<ListedAsset> DecodeListedAsset(std::string_view line) {
  const base::JSON object = TRY(base::ParseJSON(line));
  ListedAsset asset;
  const base::JSONField fields[] = {
      {"localIdentifier", &asset.local_identifier},
      {"mediaType", &asset.media_type},
      // Go's int is 64 bits wide here too: only the name in the text differs.
      {"pixelWidth", &asset.pixel_width, "int"},
      {"pixelHeight", &asset.pixel_height, "int"},
      {"creationDate", &asset.creation_date},
      {"modificationDate", &asset.modification_date},
      {"isFavorite", &asset.is_favorite},
      {"durationMillis", &asset.duration_millis},
  };
  // The last argument is the type name used in error texts, as in "Go struct field
  // ListedAsset.pixelWidth of type int".
  TRY(base::ReadJSONObject(object, fields, {"photosystem.ListedAsset"}));
  return asset;
}

// One reply line of the export stream.
struct JPEGExportResponse {
  bool ok = false;
  std::string id;
  std::string error;
};

base::Result<JPEGExportResponse> DecodeJPEGExportResponse(std::string_view line) {
  const base::JSON object = TRY(base::ParseJSON(line));
  // The defaults matter: the reply {"ok":false} leaves `error` empty, which Export reports as
  // "export failed".
  JPEGExportResponse response;
  const base::JSONField fields[] = {
      {"ok", &response.ok}, {"id", &response.id}, {"error", &response.error}};
  TRY(base::ReadJSONObject(object, fields, {"photosystem.jpegExportResp"}));
  return response;
}

// Whether a file of at least one byte is at `path`.
bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string OwnExecutableDir() {
  std::string path(PATH_MAX, '\0');
  // readlink adds no terminating zero; its return value is the length, and the resize below cuts
  // off the unused rest of the buffer.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return base::PathDir(path);
}

}  // namespace

std::string FindHelper(std::string_view preferred) {
  if (std::string path = Trimmed(preferred); !path.empty()) return path;
  // getenv gives null for an unset variable, which a string_view cannot be built from. The empty
  // text then falls through just as a blank setting does.
  const char* env = std::getenv("KORVALIN_PHOTOSKIT_HELPER");
  if (std::string path = Trimmed(env == nullptr ? "" : env); !path.empty()) return path;
  const std::string dir = OwnExecutableDir();
  if (dir.empty()) return {};
  const std::string beside = base::PathJoin(dir, "korvalind-photoskit");
  struct stat st;
  // stat follows symbolic links, so a link to a file counts, while a directory of this name is
  // passed over.
  if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  return {};
}

base::Result<std::vector<ListedAsset>> Helper::List(const base::CancelToken& context) const {
  const std::string out = TRY(RunCommand(*this, context, "list", {"list"}, kMaxListOutput));
  std::vector<ListedAsset> assets;
  // `rest` and the lines cut from it are views into `out`, which must stay alive and unchanged
  // until the loop ends.
  std::string_view rest = out;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without a further newline, substr has already taken the whole remainder, and the empty view
    // ends the loop. So "a\nb" gives "a", then "b", and an unterminated last line is still read.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The length is taken before trimming and without the newline: 1048576 bytes pass, 1048577
    // fail the whole listing.
    if (line.size() > kMaxLine) return base::Fail("bufio.Scanner: token too long");
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    // One bad line fails the listing as a whole; the items gathered so far are dropped with it.
    ListedAsset asset = TRY_WRAP(DecodeListedAsset(trimmed), "photosystem list decode");
    // Only the test is trimmed. The identifier is kept as listed, because FileID hashes it with
    // its blanks.
    if (!base::TrimSpace(asset.local_identifier).empty()) assets.push_back(std::move(asset));
  }
  return assets;
}

base::Result<std::unique_ptr<JPEGSession>> Helper::OpenJPEGSession(
    const base::CancelToken& context) const {
  TRY(CheckBin(bin));
  base::ProcessOptions options;
  options.argv = {bin, "export-jpeg-stream"};
  options.cancel = context;
  auto process = base::PipedProcess::Start(std::move(options));
  if (!process) {
    return std::unexpected(
        base::Error::Wrap(process.error(), "photosystem export-jpeg-stream start"));
  }
  return std::make_unique<JPEGSession>(std::move(*process));
}

base::Result<void> Helper::ExportOriginal(const base::CancelToken& context, std::string_view id,
                                          const std::string& out) const {
  TRY(RunCommand(*this, context, "export-original",
                 {"export-original", "--id", std::string(id), "--out", out}));
  // Exit status 0 is not enough: a missing or zero-length file is a failure too.
  if (!NonEmptyFile(out)) return base::Fail("photosystem export-original: empty output");
  return {};
}

base::Result<void> Helper::Delete(const base::CancelToken& context,
                                  const std::vector<std::string>& ids) const {
  // The command word comes first, so {" D1 ", "", "gone"} becomes delete --id D1 --id gone.
  std::vector<std::string> args = {"delete"};
  for (const std::string& id : ids) {
    std::string trimmed = Trimmed(id);
    if (trimmed.empty()) continue;
    args.push_back("--id");
    args.push_back(std::move(trimmed));
  }
  // Only the command word is left, so there is nothing to delete. Returning here also means that
  // `bin` is not checked.
  if (args.size() == 1) return {};
  TRY(RunCommand(*this, context, "delete", std::move(args)));
  return {};
}

// Takes sole ownership of the process; a null one makes a session that is closed from the start.
JPEGSession::JPEGSession(std::unique_ptr<base::PipedProcess> process)
    : process_(std::move(process)) {}

// Defined here because the header only declares PipedProcess, and unique_ptr needs the complete
// type to delete it.
JPEGSession::~JPEGSession() = default;

base::Result<void> JPEGSession::Export(std::string_view id, const std::string& out, int max_edge) {
  if (!process_ || process_->InputClosed()) return base::Fail("photosystem: jpeg session closed");
  base::JSONWriter request;
  request.BeginObject()
      .Field("id", id)
      .Field("out", out)
      .Field("maxEdge", max_edge > 0 ? max_edge : kDefaultExportEdge)
      .EndObject();
  // The newline marks the end of the request for a tool that reads line by line.
  if (auto written = process_->Write(request.str() + "\n"); !written) {
    return std::unexpected(
        RunError("photosystem export write", written.error(), process_->Stderr()));
  }
  // Replies pair with requests by order, so this one is read before Export returns and the next
  // request can be written.
  auto line = process_->ReadLine(kMaxLine);
  if (!line) {
    return std::unexpected(RunError("photosystem export read", line.error(), process_->Stderr()));
  }
  if (!*line) {
    // The tool is ending: its last words are what it wrote before it did.
    const base::ProcessResult ended = process_->Wait();
    return base::Failf("photosystem export: helper closed ({})", Trimmed(ended.err));
  }
  const JPEGExportResponse response =
      TRY_WRAP(DecodeJPEGExportResponse(**line), "photosystem export decode");
  if (!response.ok) {
    // The tool's one word for an item kept only in the cloud.
    if (response.error == ErrNotLocal.Message()) {
      // The text is turned into the shared ErrNotLocal here, so that callers can look for that
      // error instead of comparing words.
      return std::unexpected(base::Error::Wrap(ErrNotLocal, "photosystem export"));
    }
    return base::Failf("photosystem export: {}",
                       response.error.empty() ? "export failed" : response.error);
  }
  if (!NonEmptyFile(out)) return base::Fail("photosystem export: empty output");
  return {};
}

base::Result<void> JPEGSession::Close() {
  if (!process_) return {};
  const base::ProcessResult ended = process_->Wait();
  // Cleared even when the tool ended badly: the failure is returned once, a second Close succeeds,
  // and Export reports a closed session.
  process_.reset();
  if (!ended.Ok()) return std::unexpected(*ended.error);
  return {};
}

}  // namespace korvalin::photosystem
