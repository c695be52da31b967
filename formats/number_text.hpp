#pragma once
// The number text form of reals: the shortest digits that read back as the
// same double, in plain form for zero and magnitudes in [1e-4, 1e16) and in
// exponent form otherwise; NaN, Infinity and -Infinity as words.

#include <cstddef>
#include <string>

namespace webproxy {

void append_number_text(std::string& out, double v);

// The most characters that a number text takes ("-1.2345678901234567e-308").
inline constexpr std::size_t max_number_text_size = 24;
// Writes the number text of v at `at`, which has room for
// max_number_text_size characters, and returns the end of what it wrote.
char* write_number_text(char* at, double v);
std::string number_text(double v);

}  // namespace webproxy
