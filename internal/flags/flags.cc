/*
 * Parses command-line flags by the rules of Go's flag package and writes the values straight into
 * the caller's variables. A program first defines its flags, which sets most targets to their
 * defaults, then calls Parse, which lets ParseOne eat arguments from the front until one isn't a
 * flag. A bad argument goes through Fail, which writes the message and the usage text to the
 * output and returns the same message as an error. The flag table ties it together: definitions
 * fill it, parsing marks entries as set, and WasSet and the usage printer read it.
 */
#include "internal/flags/flags.h"

#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace korvalin::flags {
namespace {

// The reasons Go's flag package gives for a refused value; they end the
// "invalid value ..." messages.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the flag's pointer type. A new target type without a lambda in each visit fails to
// compile.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these spellings count: "True" is accepted, while "tRUE" and "yes" are not.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Go's rule for digit separators in literals: an underscore only between
// digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  // Holds the kind of the previous character, which is enough to judge each underscore. "1_000"
  // and "0x_1f" pass; "_1", "1__0" and "1_" fail.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? base::AsciiLower(s[1]) : 0;
  // A base prefix counts as a digit, so an underscore may follow it directly. Letters a to f are
  // digits only after 0x.
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = base::AsciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64) without a sign; on failure the reason.
base::Result<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(base::Error::New(std::string(kParseError)));
  const std::string_view literal = s;
  // A prefix needs at least one character after it. Plain "0x" therefore takes the octal branch
  // and fails at the x.
  const char prefix = s.size() >= 3 ? base::AsciiLower(s[1]) : 0;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (prefix == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (prefix == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (prefix == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For "0" this leaves nothing, the loop doesn't run and the result is 0.
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // In base 10 this is 1844674407370955162. One less, times 10, still fits and leaves room for a
  // last digit up to 5; a 6 wraps around and is caught by the comparison after the addition.
  const uint64_t cutoff = kMax / base + 1;  // smallest n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  // Like Go, an overflow is reported as soon as it happens, before any bad
  // digit further on.
  for (const char raw : s) {
    const char c = base::AsciiLower(raw);
    uint64_t digit;
    if (c == '_') {
      // Underscores are skipped here and judged after the loop, on the whole literal, because
      // their rule depends on the prefix that has been cut off.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters stand for 10 to 35, and those beyond the base are refused just below: the e in
      // "1e3" is 14, so exponents don't parse.
      digit = static_cast<uint64_t>(c - 'a') + 10;
    } else {
      return std::unexpected(base::Error::New(std::string(kParseError)));
    }
    if (digit >= base) return std::unexpected(base::Error::New(std::string(kParseError)));
    if (n >= cutoff) return std::unexpected(base::Error::New(std::string(kRangeError)));
    n *= base;
    uint64_t next = n + digit;
    if (next < n) return std::unexpected(base::Error::New(std::string(kRangeError)));
    n = next;
  }
  if (underscores && !UnderscoresOk(literal)) {
    return std::unexpected(base::Error::New(std::string(kParseError)));
  }
  return n;
}

// Go's strconv.ParseInt(s, 0, 64), with the flag package's reasons.
base::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(base::Error::New(std::string(kParseError)));
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  base::Result<uint64_t> magnitude = ParseUnsigned(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The negative range reaches one further: 9223372036854775808 is refused, but the same number
  // with a minus is the smallest int64.
  if ((!negative && *magnitude >= kCutoff) || (negative && *magnitude > kCutoff)) {
    return std::unexpected(base::Error::New(std::string(kRangeError)));
  }
  // Negating in unsigned arithmetic keeps -2^63 defined.
  return static_cast<int64_t>(negative ? uint64_t{0} - *magnitude : *magnitude);
}

// Makes the default text of a list flag; an empty list gives an empty text, which PrintDefaults
// takes as "no default to show".
std::string Join(const std::vector<std::string>& values) {
  return fmt::format("{}", fmt::join(values, ","));
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Keeps only a pointer to the caller's variable, so that variable has to outlive parsing. The
// default is stored as text at this point, so usage printed after parsing still shows the original
// default and not the parsed value.
void FlagSet::Define(std::string name, Target target, std::string help, std::string default_text) {
  // ParseOne strips the dashes and cuts at the first '=', so a name with either could never be
  // matched.
  assert(!name.starts_with('-') && name.find('=') == std::string::npos);
  [[maybe_unused]] const bool inserted =
      flags_
          .try_emplace(std::move(name), Flag{.target = target,
                                             .help = std::move(help),
                                             .default_text = std::move(default_text)})
          .second;
  assert(inserted && "flag redefined");
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  assert(target != nullptr);
  *target = def;
  Define(std::move(name), target, std::move(help), std::move(def));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  assert(target != nullptr);
  *target = def;
  Define(std::move(name), target, std::move(help), def ? "true" : "false");
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  assert(target != nullptr);
  *target = def;
  Define(std::move(name), target, std::move(help), fmt::format("{}", def));
}

// Unlike the other kinds, this sets no default: what the list already holds is the default, and
// parsed values are added to it. A list holding "a" becomes "a", "b" after one flag with value b.
void FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string help) {
  assert(target != nullptr);
  Define(std::move(name), target, std::move(help), Join(*target));
}

// The message is moved into the error last, after it has been written out.
base::Error FlagSet::Fail(std::string message, std::string* output) const {
  output->append(message);
  output->push_back('\n');
  PrintUsage(output);
  return base::Error::New(std::move(message));
}

// Stops at the first argument that isn't a flag, so "-n 5 x -v" with an integer n leaves "x" and
// "-v" as arguments. On an error the flags parsed so far keep their new values, while args_ is not
// touched.
base::Result<void> FlagSet::Parse(std::span<const std::string> args, std::string* output) {
  assert(output != nullptr);
  std::span<const std::string> rest = args;
  while (TRY(ParseOne(rest, output))) {
  }
  args_.assign(rest.begin(), rest.end());
  return {};
}

// Returns true after consuming a flag, false when flags have ended, and an error otherwise. The
// caller's span is moved forward by what was used: one argument, or two when the value stands
// apart.
base::Result<bool> FlagSet::ParseOne(std::span<const std::string>& rest, std::string* output) {
  if (rest.empty()) return false;
  const std::string& arg = rest.front();
  if (arg.size() < 2 || arg[0] != '-') return false;  // a lone "-" is an argument too
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    // A bare "--" ends the flags and is itself dropped, so what follows may start with a dash.
    if (arg.size() == 2) {
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(Fail(fmt::format("bad flag syntax: {}", arg), output));
  }
  rest = rest.subspan(1);

  std::optional<std::string_view> value;
  // Only the first '=' splits: "-o=a=b" gives the value "a=b". "-o=" gives an empty value, which
  // is not the same as none.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the program defines no flag of that name, so its own -h wins. Help prints
    // the usage without an error message and returns ErrHelp, which lets callers tell it from a
    // mistake.
    if (name == "help" || name == "h") {
      PrintUsage(output);
      return std::unexpected(ErrHelp);
    }
    return std::unexpected(Fail(fmt::format("flag provided but not defined: -{}", name), output));
  }
  Flag& flag = it->second;

  // A Boolean never takes the next argument. "-v false" sets v to true and leaves "false" as the
  // first plain argument; turning it off takes "-v=false".
  if (bool** target = std::get_if<bool*>(&flag.target)) {
    if (value) {
      std::optional<bool> parsed = ParseBool(*value);
      if (!parsed) {
        return std::unexpected(Fail(fmt::format("invalid boolean value {} for -{}: {}",
                                                base::Quote(*value), name, kParseError),
                                    output));
      }
      **target = *parsed;
    } else {
      **target = true;
    }
    flag.set = true;
    return true;
  }

  // Any other flag takes the next argument as its value, whatever it looks like.
  if (!value && !rest.empty()) {
    // Even text with a dash is taken, so "-n -5" stores -5.
    value = rest.front();
    rest = rest.subspan(1);
  }
  if (!value) {
    return std::unexpected(Fail(fmt::format("flag needs an argument: -{}", name), output));
  }
  // A number that doesn't parse returns before the assignment, so the target keeps its earlier
  // value.
  base::Result<void> stored =
      std::visit(Overloaded{
                     [&](std::string* target) -> base::Result<void> {
                       *target = std::string(*value);
                       return {};
                     },
                     [&](int64_t* target) -> base::Result<void> {
                       *target = TRY(ParseInt(*value));
                       return {};
                     },
                     [&](std::vector<std::string>* target) -> base::Result<void> {
                       // A blank value is accepted but adds no entry. Commas don't split, so "a,b"
                       // becomes one entry; repeat the flag to add several.
                       std::string_view trimmed = base::TrimSpace(*value);
                       if (!trimmed.empty()) target->emplace_back(trimmed);
                       return {};
                     },
                     [](bool*) -> base::Result<void> { return {}; },  // handled above
                 },
                 flag.target);
  if (!stored) {
    return std::unexpected(Fail(fmt::format("invalid value {} for flag -{}: {}",
                                            base::Quote(*value), name, stored.error().Message()),
                                output));
  }
  // Marked only after the value was stored, so a refused value doesn't count as set.
  flag.set = true;
  return true;
}

// True also when the value given equals the default, which the target alone couldn't show. An
// undefined name gives false.
bool FlagSet::WasSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

void FlagSet::PrintUsage(std::string* out) const {
  if (name_.empty()) {
    out->append("Usage:\n");
  } else {
    out->append(fmt::format("Usage of {}:\n", name_));
  }
  PrintDefaults(out);
}

// Builds each flag's entry as name, value type, indented help, and the default where it differs
// from the type's zero value.
void FlagSet::PrintDefaults(std::string* out) const {
  for (const auto& [name, flag] : flags_) {
    std::string line = fmt::format("  -{}", name);

    // A back-quoted word in the help names the value (and loses its quotes);
    // otherwise the value's type does.
    std::string help = flag.help;
    std::string type_name;
    bool quoted_name = false;
    // For "write to `file` now" the type name is "file" and the help reads "write to file now". A
    // single quote without a partner leaves the help as it is.
    if (size_t open = help.find('`'); open != std::string::npos) {
      if (size_t close = help.find('`', open + 1); close != std::string::npos) {
        type_name = help.substr(open + 1, close - open - 1);
        // The closing quote goes first; erasing the opening one would shift its position.
        help.erase(close, 1);
        help.erase(open, 1);
        quoted_name = true;
      }
    }
    // Tests the flag and not the name, because an empty pair of quotes is a way to show no type at
    // all.
    if (!quoted_name) {
      type_name = std::visit(Overloaded{
                                 [](std::string*) { return "string"; },
                                 [](bool*) { return ""; },
                                 [](int64_t*) { return "int"; },
                                 [](std::vector<std::string>*) { return "value"; },
                             },
                             flag.target);
    }
    // Booleans have no type name, so a one-letter one stays at four characters, as in "  -v". That
    // is the length tested below.
    if (!type_name.empty()) {
      line.push_back(' ');
      line.append(type_name);
    }

    // One-letter Booleans keep their help on the same line.
    line.append(line.size() <= 4 ? "\t" : "\n    \t");
    // Line breaks inside the help get the same indent, so that continuation lines stay in the help
    // column.
    for (char c : help) {
      if (c == '\n') {
        line.append("\n    \t");
      } else {
        line.push_back(c);
      }
    }

    // Compared as text with the stored default, so each entry has to match what the defining
    // method writes: "false" from Bool, "0" from Int.
    const char* zero = std::visit(Overloaded{
                                      [](std::string*) { return ""; },
                                      [](bool*) { return "false"; },
                                      [](int64_t*) { return "0"; },
                                      [](std::vector<std::string>*) { return ""; },
                                  },
                                  flag.target);
    if (flag.default_text != zero) {
      // Only single strings are quoted; an integer default of 8 shows as "(default 8)", and lists
      // appear as their joined text.
      if (std::holds_alternative<std::string*>(flag.target)) {
        line.append(fmt::format(" (default {})", base::Quote(flag.default_text)));
      } else {
        line.append(fmt::format(" (default {})", flag.default_text));
      }
    }
    line.push_back('\n');
    out->append(line);
  }
}

}  // namespace korvalin::flags
