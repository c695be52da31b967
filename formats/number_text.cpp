#include "formats/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace webproxy {

void append_number_text(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* const end = res.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[32];
    int n = 0;
    while (p != end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    const std::string_view exponent_text(p + 1, static_cast<std::size_t>(end - p - 1));  // "+XX" / "-XX"
    int exponent = 0;
    std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
    if (exponent_text[0] == '-') exponent = -exponent;

    if (negative) out += '-';
    if (v == 0 || (exponent >= -4 && exponent < 16)) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        } else {
            const int int_digits = exponent + 1;
            if (n <= int_digits) {
                out.append(digits, static_cast<std::size_t>(n));
                out.append(static_cast<std::size_t>(int_digits - n), '0');
                out += ".0";
            } else {
                out.append(digits, static_cast<std::size_t>(int_digits));
                out += '.';
                out.append(digits + int_digits, static_cast<std::size_t>(n - int_digits));
            }
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    out += exponent_text;  // to_chars already writes the sign and at least two digits
}

std::string number_text(double v) {
    std::string out;
    append_number_text(out, v);
    return out;
}

}  // namespace webproxy
