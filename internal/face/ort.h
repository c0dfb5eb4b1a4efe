#pragma once

// ONNX Runtime, loaded at run time from a shared library and reached through
// its versioned C function table. Only what the face engine needs is
// declared here: one environment per process, sessions created from model
// files, float tensors over our own buffers, and outputs the runtime
// allocates. Private to the face component.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::face::ort {

struct Runtime;  // the loaded library, its function table and environment
struct OrtValue;
struct OrtSession;

// Loads the runtime from `library_path` (else ORT_SHARED_LIBRARY) the first
// time it is called in the process; that first outcome, success or error, is
// what every later call returns, whatever its argument.
base::Result<const Runtime*> Load(const std::string& library_path);

// One output of a run, owned: released when this goes away.
class Value {
 public:
  Value(const Runtime* runtime, OrtValue* value) : runtime_(runtime), value_(value) {}
  ~Value();
  Value(Value&& other) noexcept;
  Value& operator=(Value&&) = delete;
  Value(const Value&) = delete;

  // Whether the value is a tensor of single-precision floats.
  bool IsFloatTensor() const;
  // The elements of a float tensor, in the runtime's memory.
  std::span<const float> Floats() const;

 private:
  const Runtime* runtime_;
  OrtValue* value_;
};

// A session over one model file, with the names of the model's inputs and
// outputs. Sessions live until the process ends; Run may be called from any
// thread.
class Session {
 public:
  // Creates the session with default options.
  static base::Result<std::unique_ptr<Session>> Create(const Runtime* runtime,
                                                       const std::string& model_path);

  const std::vector<std::string>& OutputNames() const { return output_names_; }

  // Runs the model with `input` (shape `shape`) as its first input and one
  // output slot per name in `outputs`, in that order. `input` is not copied;
  // it only has to last for the call.
  base::Result<std::vector<Value>> Run(std::span<const float> input, std::span<const int64_t> shape,
                                       const std::vector<std::string>& outputs) const;

 private:
  Session(const Runtime* runtime, OrtSession* session) : runtime_(runtime), session_(session) {}
  base::Result<void> ReadNames();

  const Runtime* runtime_;
  OrtSession* session_;  // never released: kept for the process's lifetime
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace korvalin::face::ort
