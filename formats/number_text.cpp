#include "formats/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace webproxy {

char* write_number_text(char* t, double v) {
    if (std::isnan(v)) return std::copy_n("NaN", 3, t);
    if (std::isinf(v)) return v < 0 ? std::copy_n("-Infinity", 9, t) : std::copy_n("Infinity", 8, t);
    // Shortest round-trip digits in scientific form: "-d.ddde+XX", or
    // "de+XX" for a single digit.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* const end = res.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;
    const auto* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
    char digits[32];
    digits[0] = *p;
    int n = 1;
    if (e - p > 2) {
        std::memcpy(digits + 1, p + 2, static_cast<std::size_t>(e - p - 2));
        n += static_cast<int>(e - p - 2);
    }
    const std::string_view exponent_text(e + 1, static_cast<std::size_t>(end - e - 1));  // "+XX" / "-XX"
    int exponent = 0;
    for (const char d : exponent_text.substr(1)) exponent = exponent * 10 + (d - '0');
    if (exponent_text[0] == '-') exponent = -exponent;

    if (negative) *t++ = '-';
    if (v == 0 || (exponent >= -4 && exponent < 16)) {
        if (exponent < 0) {
            *t++ = '0';
            *t++ = '.';
            t = std::fill_n(t, -exponent - 1, '0');
            t = std::copy_n(digits, n, t);
        } else {
            const int int_digits = exponent + 1;
            if (n <= int_digits) {
                t = std::copy_n(digits, n, t);
                t = std::fill_n(t, int_digits - n, '0');
                *t++ = '.';
                *t++ = '0';
            } else {
                t = std::copy_n(digits, int_digits, t);
                *t++ = '.';
                t = std::copy_n(digits + int_digits, n - int_digits, t);
            }
        }
    } else {
        *t++ = digits[0];
        if (n > 1) {
            *t++ = '.';
            t = std::copy_n(digits + 1, n - 1, t);
        }
        *t++ = 'e';
        t = std::copy(exponent_text.begin(), exponent_text.end(), t);  // to_chars writes the sign and two digits or more
    }
    return t;
}

void append_number_text(std::string& out, double v) {
    // Laid out in a local buffer and appended once.
    char text[max_number_text_size];
    out.append(text, write_number_text(text, v));
}

std::string number_text(double v) {
    std::string out;
    append_number_text(out, v);
    return out;
}

}  // namespace webproxy
