#pragma once

// Shortest round-trip decimal forms of floating-point numbers, shared by the
// Go-style formatter and the JSON writer.

#include <string>

namespace korvalin::base::internal {

// A finite number as sign, significant digits and decimal point position:
// value = 0.<digits> * 10^point. Zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// The shortest digits that read back as the same value (finite values only).
Decimal ShortestDecimal(double value);
Decimal ShortestDecimal(float value);

// Go's strconv 'f' and 'e' layouts of shortest digits: "0.001", "1e+21",
// "1.5e-07" (the exponent has at least two digits).
std::string FixedText(const Decimal& decimal);
std::string ExponentText(const Decimal& decimal);

}  // namespace korvalin::base::internal
