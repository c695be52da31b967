// The number text of reals (Dragonbox's shortest digits, laid out by hand)
// against the same layout of the shortest digits that the C++ library's
// std::to_chars gives in scientific form: the same text for every double.
//
// Input: 8 bytes per double, its bits in the machine's order; a last piece
// of fewer bytes is widened with zeros.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/number_text.hpp"

namespace {

// The number text from std::to_chars's shortest scientific digits: plain
// form for zero and decimal exponents in [-4, 16), exponent form otherwise.
std::string reference_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    char buf[64];
    const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* p = buf;
    std::string out;
    if (*p == '-') out += *p++;
    const char* const e = std::find(p, end, 'e');
    std::string digits(1, *p);
    if (e - p > 2) digits.append(p + 2, e);
    const int exponent = std::stoi(std::string(e + 1, end));  // "+XX" / "-XX"
    if (v == 0 || (exponent >= -4 && exponent < 16)) {
        const int n = static_cast<int>(digits.size());
        if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        const int int_digits = exponent + 1;
        if (n <= int_digits) return out + digits + std::string(static_cast<std::size_t>(int_digits - n), '0') + ".0";
        return out + digits.substr(0, static_cast<std::size_t>(int_digits)) + "." +
               digits.substr(static_cast<std::size_t>(int_digits));
    }
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::string(e + 1, end);  // the sign and two digits or more
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, data + at, std::min<std::size_t>(8, size - at));
        const double v = std::bit_cast<double>(bits);
        char text[webproxy::max_number_text_size];
        const std::string written(text, webproxy::write_number_text(text, v));
        const std::string expected = reference_text(v);
        if (written != expected || webproxy::number_text(v) != expected) {
            std::fprintf(stderr, "number text of %a: %s, the library's digits give %s\n", v, written.c_str(),
                         expected.c_str());
            std::abort();
        }
    }
    return 0;
}
