/*
 * Opens the ONNX Runtime library, copies the needed functions out of its table by slot number and
 * runs models through them. Load has to come first: Session::Create builds on the Runtime it
 * returns, and Session::Run turns a buffer of floats into Values that own the outputs. Sessions
 * and Values keep only a plain pointer to that Runtime, which stays valid because a loaded one is
 * never destroyed. Calls that return a status go through Runtime::Check, which turns a failure
 * into an error and frees the status.
 */
#include "internal/face/ort.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/strings.h"

namespace korvalin::face::ort {

// Opaque types of the runtime: we only ever hold pointers to them.
struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtMemoryInfo;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

namespace {

// The function table's version that we call; later runtimes keep its order.
constexpr uint32_t kAPIVersion = 21;

// The runtime's C enums travel as plain ints through the function types below, so these numbers
// have to match its C header.
constexpr int kLoggingLevelWarning = 2;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;
// Used in both directions: Session::Run labels its input with this element type, and
// Value::IsFloatTensor compares an output's type with it.
constexpr int kElementFloat = 1;

// What OrtGetApiBase returns: two entries, in this order.
struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};

}  // namespace

// The entries of the function table we call, by their slot in the table of
// version 21. A wrong slot crashes at the first call, so the integration
// tests run every one of them.
struct Api {
  // The fields are packed while the slots have gaps: Run is the fourth field but sits in slot 9.
  // The table therefore can't be cast to this struct; BindApi copies it entry by entry.
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                              OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                    const OrtValue* const* inputs, size_t input_count,
                    const char* const* output_names, size_t output_count, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes,
                                               const int64_t* shape, size_t rank, int type,
                                               OrtValue** out);
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  // The Release functions return nothing, so they are called directly and not through Check.
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

struct Runtime {
  Api api;
  OrtEnv* env = nullptr;                // never released: one per process
  OrtMemoryInfo* cpu_memory = nullptr;  // for tensors over our buffers
  OrtAllocator* allocator = nullptr;    // the runtime's default allocator

  // Turns a status into a result, releasing it. The runtime's own message
  // is the error's text.
  base::Result<void> Check(OrtStatus* status) const {
    // In this API a null status means success, and there is nothing to release.
    if (status == nullptr) return {};
    // The message text belongs to the status, so the error has to be built before the status is
    // released.
    base::Error err = base::Error::New(api.GetErrorMessage(status));
    api.ReleaseStatus(status);
    return std::unexpected(std::move(err));
  }
};

namespace {

using AnyFunction = void (*)();

// F is deduced from the field, so the slot's untyped pointer takes the signature declared in Api.
// The compiler can't tell whether that signature fits the slot; both have to agree with the
// runtime's header.
template <typename F>
void Bind(const AnyFunction* table, size_t slot, F& entry) {
  entry = reinterpret_cast<F>(table[slot]);
}

// Reads the runtime's table as an array of function pointers, which works because it holds nothing
// else. The local struct starts uninitialised, so a field added to Api needs its own Bind line
// here, or it holds garbage.
Api BindApi(const void* table_address) {
  const auto* t = static_cast<const AnyFunction*>(table_address);
  Api api;
  Bind(t, 2, api.GetErrorMessage);
  Bind(t, 3, api.CreateEnv);
  Bind(t, 7, api.CreateSession);
  Bind(t, 9, api.Run);
  Bind(t, 10, api.CreateSessionOptions);
  Bind(t, 30, api.SessionGetInputCount);
  Bind(t, 31, api.SessionGetOutputCount);
  Bind(t, 36, api.SessionGetInputName);
  Bind(t, 37, api.SessionGetOutputName);
  Bind(t, 49, api.CreateTensorWithDataAsOrtValue);
  Bind(t, 50, api.IsTensor);
  Bind(t, 51, api.GetTensorMutableData);
  Bind(t, 60, api.GetTensorElementType);
  Bind(t, 64, api.GetTensorShapeElementCount);
  Bind(t, 65, api.GetTensorTypeAndShape);
  Bind(t, 69, api.CreateCpuMemoryInfo);
  Bind(t, 76, api.AllocatorFree);
  Bind(t, 78, api.GetAllocatorWithDefaultOptions);
  Bind(t, 93, api.ReleaseStatus);
  Bind(t, 95, api.ReleaseSession);
  Bind(t, 96, api.ReleaseValue);
  Bind(t, 99, api.ReleaseTensorTypeAndShapeInfo);
  Bind(t, 100, api.ReleaseSessionOptions);
  return api;
}

// Reading the loader's message also clears it, so this has to run right after the failing call and
// only once. With no message pending dlerror gives null, which a std::string can't be built from.
std::string DlError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// Goes from a path to a ready Runtime: find the file, open it, fetch the table, bind it, then
// create the shared objects. The Runtime lives on the heap so that its address stays the same
// while the result is moved into Load's static.
base::Result<std::unique_ptr<Runtime>> LoadLibrary(const std::string& argument) {
  std::string path = argument;
  // The environment variable counts only when the argument is empty; a non-empty argument that
  // fails does not fall back to it.
  if (path.empty()) {
    const char* env = std::getenv("ORT_SHARED_LIBRARY");
    if (env != nullptr) path = env;
  }
  if (path.empty()) return base::Fail("face: ORT_SHARED_LIBRARY 未设置");
  struct stat st;
  // Checking the file first gives a plain system error for a missing path. It also means that a
  // bare library name, meant for the loader's search path, fails here unless such a file exists in
  // the working directory.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        base::Error::Wrap(base::Error::Os("stat", path, errno), "face: onnxruntime 库不可用"));
  }
  // Never closed: the sessions made from it live until the process ends.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return base::Failf("load onnxruntime: {}", DlError());
  // This is the one symbol looked up by name; the other functions are reached through the table it
  // leads to.
  void* symbol = ::dlsym(library, "OrtGetApiBase");
  if (symbol == nullptr) return base::Failf("load onnxruntime: {}", DlError());
  const auto get_api_base = reinterpret_cast<const ApiBase* (*)()>(symbol);
  const ApiBase* api_base = get_api_base();
  // A library too old for the requested version answers with a null table. The version string is
  // then read only to name the library in the error.
  const void* table = api_base != nullptr ? api_base->get_api(kAPIVersion) : nullptr;
  if (table == nullptr) {
    const char* version = api_base != nullptr ? api_base->get_version_string() : nullptr;
    return base::Failf("onnxruntime {} does not provide API version {}",
                       version != nullptr ? version : "(unknown)", kAPIVersion);
  }
  auto runtime = std::make_unique<Runtime>();
  runtime->api = BindApi(table);
  const Api& api = runtime->api;
  // The environment is needed by each CreateSession call and the memory info by each input tensor,
  // so a failure here fails the whole load instead of surfacing at the first model.
  TRY(runtime->Check(api.CreateEnv(kLoggingLevelWarning, "korvalind", &runtime->env)));
  TRY(runtime->Check(
      api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &runtime->cpu_memory)));
  // The default allocator belongs to the runtime and is only borrowed, so it needs no release.
  TRY(runtime->Check(api.GetAllocatorWithDefaultOptions(&runtime->allocator)));
  return runtime;
}

using NameGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);

// Serves inputs and outputs alike, depending on the getter passed in. Names come back in index
// order, so position i in the list is position i in the model.
base::Result<std::vector<std::string>> ReadNameList(const Runtime& runtime, OrtSession* session,
                                                    size_t count, NameGetter get) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    TRY(runtime.Check(get(session, i, runtime.allocator, &name)));
    // The runtime allocates each name with the allocator it was given. The text is copied first
    // and the original then goes back to that same allocator, as the C++ heap can't free it.
    names.emplace_back(name);
    TRY(runtime.Check(runtime.api.AllocatorFree(runtime.allocator, name)));
  }
  return names;
}

}  // namespace

base::Result<const Runtime*> Load(const std::string& library_path) {
  // The first caller's path decides; the outcome stays for the process and
  // is never destroyed, so nothing of the runtime is torn down at exit.
  static const auto* loaded = new base::Result<std::unique_ptr<Runtime>>(LoadLibrary(library_path));
  // The error is copied, not moved, because later callers need the stored one again.
  if (!*loaded) return std::unexpected(loaded->error());
  return (*loaded)->get();
}

// The pointer is null after a move, and also for an output slot that a failed run left unfilled.
Value::~Value() {
  if (value_ != nullptr) runtime_->api.ReleaseValue(value_);
}

// Clearing the source leaves exactly one owner; otherwise both destructors would release the same
// value.
Value::Value(Value&& other) noexcept : runtime_(other.runtime_), value_(other.value_) {
  other.value_ = nullptr;
}

// A failed query counts as "no", so callers can't tell an error from another type. The tensor test
// comes first because the element type is only defined for tensors.
bool Value::IsFloatTensor() const {
  const Api& api = runtime_->api;
  int is_tensor = 0;
  if (!runtime_->Check(api.IsTensor(value_, &is_tensor)) || is_tensor == 0) return false;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!runtime_->Check(api.GetTensorTypeAndShape(value_, &info))) return false;
  int type = 0;
  const bool ok = runtime_->Check(api.GetTensorElementType(info, &type)).has_value();
  // Released before the outcome is looked at, so a failed type query doesn't leak the info object.
  api.ReleaseTensorTypeAndShapeInfo(info);
  return ok && type == kElementFloat;
}

// The span points into the value's own buffer and dangles once this Value is destroyed. The
// element type is not checked here, so IsFloatTensor has to be asked first. An empty span can mean
// a failed call as well as a tensor without elements.
std::span<const float> Value::Floats() const {
  const Api& api = runtime_->api;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!runtime_->Check(api.GetTensorTypeAndShape(value_, &info))) return {};
  size_t count = 0;
  // The count is the product of the dimensions: a shape of 1 x 512 gives 512 floats.
  const bool counted = runtime_->Check(api.GetTensorShapeElementCount(info, &count)).has_value();
  api.ReleaseTensorTypeAndShapeInfo(info);
  void* data = nullptr;
  if (!counted || !runtime_->Check(api.GetTensorMutableData(value_, &data)) || data == nullptr) {
    return {};
  }
  return {static_cast<const float*>(data), count};
}

base::Result<std::unique_ptr<Session>> Session::Create(const Runtime* runtime,
                                                       const std::string& model_path) {
  const Api& api = runtime->api;
  OrtSessionOptions* options = nullptr;
  TRY(runtime->Check(api.CreateSessionOptions(&options)));
  OrtSession* raw = nullptr;
  // The outcome is kept in a variable instead of returned at once, so that the options are
  // released on success and on failure alike.
  base::Result<void> created =
      runtime->Check(api.CreateSession(runtime->env, model_path.c_str(), options, &raw));
  api.ReleaseSessionOptions(options);
  TRY(std::move(created));
  std::unique_ptr<Session> session(new Session(runtime, raw));
  base::Result<void> named = session->ReadNames();
  // Session has no destructor that releases its handle, so these early exits do it by hand; the
  // unique_ptr frees only the wrapper.
  if (!named) {
    api.ReleaseSession(raw);
    return std::unexpected(named.error());
  }
  // Run takes the front of the input names without looking, so a session without inputs must not
  // get out of here.
  if (session->input_names_.empty() || session->output_names_.empty()) {
    api.ReleaseSession(raw);
    return base::Failf("face: {} has no inputs or no outputs", model_path);
  }
  return session;
}

// Asks for both counts, then for the names. A failure can leave the lists partly filled, which is
// harmless because Create then drops the session.
base::Result<void> Session::ReadNames() {
  const Api& api = runtime_->api;
  size_t inputs = 0, outputs = 0;
  TRY(runtime_->Check(api.SessionGetInputCount(session_, &inputs)));
  TRY(runtime_->Check(api.SessionGetOutputCount(session_, &outputs)));
  input_names_ = TRY(ReadNameList(*runtime_, session_, inputs, api.SessionGetInputName));
  output_names_ = TRY(ReadNameList(*runtime_, session_, outputs, api.SessionGetOutputName));
  return {};
}

// Wraps the caller's floats as a tensor, runs the model and wraps what comes back. The method
// changes no member, so concurrent calls share only read access to the names and handles.
base::Result<std::vector<Value>> Session::Run(std::span<const float> input,
                                              std::span<const int64_t> shape,
                                              const std::vector<std::string>& outputs) const {
  const Api& api = runtime_->api;
  OrtValue* tensor = nullptr;
  // The runtime does not write to an input, whatever the pointer's type says.
  TRY(runtime_->Check(api.CreateTensorWithDataAsOrtValue(
      runtime_->cpu_memory, const_cast<float*>(input.data()), input.size_bytes(), shape.data(),
      shape.size(), kElementFloat, &tensor)));
  // From here on each way out releases the tensor. That frees only the runtime's wrapper; the
  // floats stay the caller's.
  const Value input_value(runtime_, tensor);

  const char* input_name = input_names_.front().c_str();
  // These pointers borrow the text of the caller's strings, which stay unchanged until the run is
  // over.
  std::vector<const char*> output_names;
  for (const std::string& name : outputs) output_names.push_back(name.c_str());
  // A null slot asks the runtime to allocate that output itself.
  std::vector<OrtValue*> raw(outputs.size(), nullptr);
  const OrtValue* inputs[] = {tensor};
  // The error is held back until the slots are wrapped. Outputs that were filled before a failure
  // then have owners, and are released when the vector goes away.
  base::Result<void> ran =
      runtime_->Check(api.Run(session_, nullptr, &input_name, inputs, 1, output_names.data(),
                              output_names.size(), raw.data()));
  std::vector<Value> values;
  values.reserve(raw.size());
  for (OrtValue* value : raw) values.emplace_back(runtime_, value);
  TRY(std::move(ran));
  return values;
}

}  // namespace korvalin::face::ort
