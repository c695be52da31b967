#include "formats/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>  // header-only (FMT_HEADER_ONLY): Dragonbox compiled in here

namespace webproxy {

namespace {

// Two decimal digits at a time.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of n (below 100) just before `end`.
char* write_pair_before(char* end, std::uint32_t n) {
    end -= 2;
    std::memcpy(end, digit_pairs + 2 * n, 2);
    return end;
}

// The decimal digits of n just before `end`; returns where they start.
// Eight digits at a time in 32 bits, which divide faster than 64.
char* write_digits_before(char* end, std::uint64_t n) {
    while (n >= 100'000'000) {
        auto low = static_cast<std::uint32_t>(n % 100'000'000);
        n /= 100'000'000;
        for (int k = 0; k < 4; ++k, low /= 100) end = write_pair_before(end, low % 100);
    }
    auto m = static_cast<std::uint32_t>(n);
    for (; m >= 100; m /= 100) end = write_pair_before(end, m % 100);
    if (m >= 10) return write_pair_before(end, m);
    *--end = static_cast<char>('0' + m);
    return end;
}

}  // namespace

char* write_number_text(char* t, double v) {
    if (std::isnan(v)) return std::copy_n("NaN", 3, t);
    if (std::isinf(v)) return v < 0 ? std::copy_n("-Infinity", 9, t) : std::copy_n("Infinity", 8, t);
    if (std::signbit(v)) *t++ = '-';
    if (v == 0) return std::copy_n("0.0", 3, t);
    // The shortest digits that read back as v (ties to even), without
    // trailing zeros: v = significand * 10^exponent. Dragonbox, as fmt
    // implements it for its own formatting.
    const auto decimal = fmt::detail::dragonbox::to_decimal(std::abs(v));
    char buffer[24];
    char* const digits_end = buffer + sizeof buffer;
    const char* const digits = write_digits_before(digits_end, decimal.significand);
    const int n = static_cast<int>(digits_end - digits);
    const int exponent = decimal.exponent + n - 1;  // of the first digit

    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            *t++ = '0';
            *t++ = '.';
            t = std::fill_n(t, -exponent - 1, '0');
            return std::copy_n(digits, n, t);
        }
        const int int_digits = exponent + 1;
        if (n <= int_digits) {
            t = std::copy_n(digits, n, t);
            t = std::fill_n(t, int_digits - n, '0');
            *t++ = '.';
            *t++ = '0';
            return t;
        }
        t = std::copy_n(digits, int_digits, t);
        *t++ = '.';
        return std::copy_n(digits + int_digits, n - int_digits, t);
    }
    *t++ = digits[0];
    if (n > 1) {
        *t++ = '.';
        t = std::copy_n(digits + 1, n - 1, t);
    }
    *t++ = 'e';
    *t++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);  // two digits at least, as the C library writes it
    if (magnitude >= 100) *t++ = static_cast<char>('0' + magnitude / 100);
    return write_pair_before(t + 2, static_cast<std::uint32_t>(magnitude % 100)) + 2;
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
