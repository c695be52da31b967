#pragma once
// The number text form of reals: the shortest digits that read back as the
// same double, in plain form for zero and magnitudes in [1e-4, 1e16) and in
// exponent form otherwise; NaN, Infinity and -Infinity as words.

#include <string>

namespace webproxy {

void append_number_text(std::string& out, double v);
std::string number_text(double v);

}  // namespace webproxy
