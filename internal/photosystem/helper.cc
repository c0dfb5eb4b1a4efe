// Running the PhotoKit tool: finding it, its one-shot commands, the export
// session, and reading what it answers.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/photosystem/photosystem.h"

namespace korvalin::photosystem {
namespace {

using JSON = nlohmann::json;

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
  TRY(CheckBin(helper.bin));
  base::ProcessOptions options;
  options.argv = {helper.bin};
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  options.timeout = helper.timeout > std::chrono::milliseconds::zero()
                        ? helper.timeout
                        : std::chrono::milliseconds(kDefaultRunTimeout);
  options.cancel = context;
  options.max_output = max_output;
  const std::string what = fmt::format("photosystem {}", name);
  auto run = base::RunProcess(options);
  if (!run) return std::unexpected(RunError(what, run.error(), ""));
  if (!run->Ok()) return std::unexpected(RunError(what, *run->error, run->err));
  return std::move(run->out);
}

// Go's wording for a value of the wrong type, so the texts read as they
// always have.
base::Error TypeError(const JSON& value, std::string_view record, std::string_view field,
                      std::string_view type) {
  std::string kind = "number";
  if (value.is_string()) kind = "string";
  if (value.is_boolean()) kind = "bool";
  if (value.is_array()) kind = "array";
  if (value.is_object()) kind = "object";
  if (value.is_number() && type != "float64") kind = "number " + value.dump();
  if (record.empty()) {
    return base::Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, type));
  }
  return base::Error::New(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind, record,
                  field, type));
}

base::Result<JSON> ParseObject(std::string_view text, std::string_view record) {
  JSON value;
  try {
    value = JSON::parse(text);
  } catch (const JSON::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": keep the words.
    std::string_view what = e.what();
    if (const size_t end = what.find("] "); what.starts_with('[') && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return base::Fail(std::string(what));
  }
  if (!value.is_object() && !value.is_null()) {
    return std::unexpected(TypeError(value, "", "", fmt::format("photosystem.{}", record)));
  }
  return value;
}

// Field readers: an absent key or null leaves the target alone.
class Fields {
 public:
  Fields(const JSON& object, std::string_view record) : object_(object), record_(record) {}

  base::Result<void> String(const char* key, std::string& out) const {
    const JSON* value = Find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) return std::unexpected(TypeError(*value, record_, key, "string"));
    out = value->get<std::string>();
    return {};
  }

  base::Result<void> Bool(const char* key, bool& out) const {
    const JSON* value = Find(key);
    if (value == nullptr) return {};
    if (!value->is_boolean()) return std::unexpected(TypeError(*value, record_, key, "bool"));
    out = value->get<bool>();
    return {};
  }

  base::Result<void> Int(const char* key, int64_t& out, std::string_view type = "int64") const {
    const JSON* value = Find(key);
    if (value == nullptr) return {};
    // Go's int is 64 bits wide here too: only the name in the text differs.
    const bool fits = value->is_number_integer() &&
                      !(value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX);
    if (!fits) return std::unexpected(TypeError(*value, record_, key, type));
    out = value->get<int64_t>();
    return {};
  }

 private:
  const JSON* Find(const char* key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  const JSON& object_;
  std::string_view record_;
};

base::Result<ListedAsset> DecodeListedAsset(std::string_view line) {
  const JSON object = TRY(ParseObject(line, "ListedAsset"));
  const Fields fields(object, "ListedAsset");
  ListedAsset asset;
  TRY(fields.String("localIdentifier", asset.local_identifier));
  TRY(fields.String("mediaType", asset.media_type));
  TRY(fields.Int("pixelWidth", asset.pixel_width, "int"));
  TRY(fields.Int("pixelHeight", asset.pixel_height, "int"));
  TRY(fields.Int("creationDate", asset.creation_date));
  TRY(fields.Int("modificationDate", asset.modification_date));
  TRY(fields.Bool("isFavorite", asset.is_favorite));
  TRY(fields.Int("durationMillis", asset.duration_millis));
  return asset;
}

// One reply line of the export stream.
struct JPEGExportResponse {
  bool ok = false;
  std::string id;
  std::string error;
};

base::Result<JPEGExportResponse> DecodeJPEGExportResponse(std::string_view line) {
  const JSON object = TRY(ParseObject(line, "jpegExportResp"));
  const Fields fields(object, "jpegExportResp");
  JPEGExportResponse response;
  TRY(fields.Bool("ok", response.ok));
  TRY(fields.String("id", response.id));
  TRY(fields.String("error", response.error));
  return response;
}

// Whether a file of at least one byte is at `path`.
bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string OwnExecutableDir() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return base::PathDir(path);
}

}  // namespace

std::string FindHelper(std::string_view preferred) {
  if (std::string path = Trimmed(preferred); !path.empty()) return path;
  const char* env = std::getenv("KORVALIN_PHOTOSKIT_HELPER");
  if (std::string path = Trimmed(env == nullptr ? "" : env); !path.empty()) return path;
  const std::string dir = OwnExecutableDir();
  if (dir.empty()) return {};
  const std::string beside = base::PathJoin(dir, "korvalind-photoskit");
  struct stat st;
  if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  return {};
}

base::Result<std::vector<ListedAsset>> Helper::List(const base::CancelToken& context) const {
  const std::string out = TRY(RunCommand(*this, context, "list", {"list"}, kMaxListOutput));
  std::vector<ListedAsset> assets;
  std::string_view rest = out;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxLine) return base::Fail("bufio.Scanner: token too long");
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    ListedAsset asset = TRY_WRAP(DecodeListedAsset(trimmed), "photosystem list decode");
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
  if (!NonEmptyFile(out)) return base::Fail("photosystem export-original: empty output");
  return {};
}

base::Result<void> Helper::Delete(const base::CancelToken& context,
                                  const std::vector<std::string>& ids) const {
  std::vector<std::string> args = {"delete"};
  for (const std::string& id : ids) {
    std::string trimmed = Trimmed(id);
    if (trimmed.empty()) continue;
    args.push_back("--id");
    args.push_back(std::move(trimmed));
  }
  if (args.size() == 1) return {};
  TRY(RunCommand(*this, context, "delete", std::move(args)));
  return {};
}

JPEGSession::JPEGSession(std::unique_ptr<base::PipedProcess> process)
    : process_(std::move(process)) {}

JPEGSession::~JPEGSession() = default;

base::Result<void> JPEGSession::Export(std::string_view id, const std::string& out, int max_edge) {
  if (!process_ || process_->InputClosed()) return base::Fail("photosystem: jpeg session closed");
  base::JSONWriter request;
  request.BeginObject()
      .Field("id", id)
      .Field("out", out)
      .Field("maxEdge", max_edge > 0 ? max_edge : kDefaultExportEdge)
      .EndObject();
  if (auto written = process_->Write(request.str() + "\n"); !written) {
    return std::unexpected(
        RunError("photosystem export write", written.error(), process_->Stderr()));
  }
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
    return base::Failf("photosystem export: {}",
                       response.error.empty() ? "export failed" : response.error);
  }
  if (!NonEmptyFile(out)) return base::Fail("photosystem export: empty output");
  return {};
}

base::Result<void> JPEGSession::Close() {
  if (!process_) return {};
  const base::ProcessResult ended = process_->Wait();
  process_.reset();
  if (!ended.Ok()) return std::unexpected(*ended.error);
  return {};
}

}  // namespace korvalin::photosystem
