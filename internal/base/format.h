#pragma once

// Formatting that matches the Go-style message formats the daemon's texts use.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::base {

// Go's strconv.Quote: double quotes, `"` and `\` escaped, printable Unicode
// kept, \a \b \f \n \r \t \v, other controls as \xNN (below 0x80) or \uNNNN /
// \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// Go's %v of a list of texts: "[a b c]"; an empty list is "[]".
std::string FormatList(const std::vector<std::string>& items);

// Go's %v of a map of texts: "map[a:1 b:2]" with keys sorted by bytes.
std::string FormatMap(const std::map<std::string, std::string>& items);

// Go's time.Duration.String: "0s", "1.5s", "500ms", "2m0s", "1h0m0s",
// "1µs", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Number of Unicode code points (invalid bytes count one each), the unit Go's
// width padding counts.
size_t CodePointCount(std::string_view text);

// Go's %-Ns / %Ns: pads with blanks to `width` code points (left-aligned when
// `left` is true); longer texts are returned unchanged.
std::string Pad(std::string_view text, size_t width, bool left = true);

// Shortest text that reads back as the same double, as Go's strconv.FormatFloat
// (v, 'g', -1, 64) would give for %v: "1e+21", "1.5", "1e-07".
std::string FormatFloatG(double value);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// Valid UTF-8 check (Go's utf8.ValidString).
bool ValidUtf8(std::string_view text);

}  // namespace korvalin::base
