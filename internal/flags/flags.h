#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::flags {

// Returned by Parse for -h, -help or --help when the set defines no such flag;
// the listing has been written by then. Callers exit 0 on it.
inline const base::Error ErrHelp = base::Error::Fixed("flag: help requested");

// FlagSet is one command's set of flags, parsed the way Go's flag package
// parses them (ContinueOnError): "-name" or "--name", the value as the next
// argument or after "=", Booleans true when alone, parsing stops at the first
// non-flag argument or after "--". Messages and listings match Go's texts
// byte for byte, because users and scripts see them.
//
// Each flag writes into a variable the caller owns and that must outlive the
// set. Not thread-safe.
class FlagSet {
 public:
  // `name` heads the listing ("Usage of <name>:").
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default into `target` at once. Defining a name
  // twice, or a name that starts with "-" or contains "=", is a bug.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  // Go's int: 64 bits, written as Go integer literals ("42", "0x2a", "0o52",
  // "052", "0b101010", "1_000", with a sign).
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  // A repeatable flag: each occurrence, trimmed of white space, is appended to
  // `target`; blank occurrences are ignored. What `target` holds now is the
  // default shown in the listing (joined with ",").
  void StringList(std::string name, std::vector<std::string>* target, std::string help);

  // Parses `args` (the arguments after the command word). What Go prints to
  // standard error is appended to `output`: on a bad flag the message line and
  // the listing, on help the listing. Errors: ErrHelp, or the message itself
  // ("flag provided but not defined: -x", ...).
  base::Result<void> Parse(std::span<const std::string> args, std::string* output);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Whether `name` was given on the command line (even with its default value).
  bool WasSet(std::string_view name) const;

  // Appends the listing of every flag, sorted by name (Go's PrintDefaults).
  void PrintDefaults(std::string* out) const;

 private:
  using Target = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*>;

  struct Flag {
    Target target;
    std::string help;
    std::string default_text;  // the value's text when defined (Go's DefValue)
    bool set = false;
  };

  void Define(std::string name, Target target, std::string help, std::string default_text);

  // "Usage of <name>:" and the listing.
  void PrintUsage(std::string* out) const;

  // Appends `message` and a line end, then the usage; returns `message` as the error.
  base::Error Fail(std::string message, std::string* output) const;

  // Handles the flag at the front of `rest`. Returns false once the flags end.
  base::Result<bool> ParseOne(std::span<const std::string>& rest, std::string* output);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name, as listed
  std::vector<std::string> args_;
};

}  // namespace korvalin::flags
