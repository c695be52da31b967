/*
 * Turns number tokens of common form into a Value or packet text, and declines the others so that
 * the caller can read them another way.
 */
#include "formats/common_numbers.hpp"

#include <charconv>
#include <cstdint>

#include "formats/json_writer.hpp"

namespace webproxy {

std::optional<Value> common_number(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || !is_digit(digits[0])) return std::nullopt;  // NaN, Infinity
    // Digits alone make an integer; the tokenizer has checked the syntax, so
    // anything else (a fraction, an exponent) makes a real.
    std::size_t n = 0;
    while (n < digits.size() && is_digit(digits[n])) ++n;
    if (n == digits.size()) {
        // The largest 18-digit number is below 2^63, so the sum below cannot overflow.
        if (n > 18) return std::nullopt;
        std::int64_t magnitude = 0;
        for (const char c : digits) magnitude = magnitude * 10 + (c - '0');
        return Value(negative ? -magnitude : magnitude);
    }
    double d = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    // Refuses a real outside the double range, such as 1e999, and one not read to its end.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return Value(d);
}

bool append_common_number_text(std::string& out, std::string_view text) {
    // Copied as written, without a Value. "-0" is not plain: it goes through common_number and
    // comes out as 0.
    if (is_plain_integer(text)) {
        out.append(text);
        return true;
    }
    const std::optional<Value> number = common_number(text);
    if (!number) return false;
    append_packet_text(out, *number);
    return true;
}

}  // namespace webproxy
