#pragma once
// How the JSON reader makes a value of a number from the characters it is
// written with, and how it reads the well-formed numbers that the tokenizer
// refuses. Only for the reader's parts (json_reader.cpp and the builders it
// hands events to).

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_value.hpp"

namespace webproxy::json_reading {

// The value of a number, read from the characters it is written with (their
// syntax checked by the tokenizer) and handed to take as the argument of a
// Value constructor. False, with error set, for a word other than NaN,
// Infinity and -Infinity.
template <typename Take>
bool read_number(std::string_view text, Take&& take, std::string& error) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view unsigned_text = text.substr(negative ? 1 : 0);
    if (!unsigned_text.empty() && (unsigned_text[0] == 'N' || unsigned_text[0] == 'I')) {
        if (text == "NaN") return take(std::numeric_limits<double>::quiet_NaN());
        if (text == "Infinity") return take(std::numeric_limits<double>::infinity());
        if (text == "-Infinity") return take(-std::numeric_limits<double>::infinity());
        error = "'" + std::string(text) + "' is not a number (only NaN, Infinity and -Infinity are)";
        return false;
    }
    // Digits with an optional minus, fraction and exponent.
    std::uint64_t magnitude = 0;
    bool is_real = false;
    bool overflow = false;
    for (const char* p = negative ? begin + 1 : begin; p != end; ++p) {
        const char c = *p;
        if (c < '0' || c > '9') {
            is_real = true;
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
    }
    if (!is_real) {
        if (!overflow) {
            if (!negative) return take(magnitude);
            if (magnitude <= std::uint64_t{1} << 63) return take(static_cast<std::int64_t>(0 - magnitude));
        }
        // Beyond 64 bits: kept exactly as written.
        return take(BigInteger{std::string(text)});
    }
    double d = 0;
    const auto res = std::from_chars(begin, end, d);
    if (res.ec == std::errc() && res.ptr == end) return take(d);
    // Beyond the double range, or so small that it rounds to a subnormal
    // or zero: strtod gives the infinity, the subnormal or the zero with
    // the number's sign, as a reader of this format is expected to.
    if (res.ec == std::errc::result_out_of_range) return take(std::strtod(std::string(text).c_str(), nullptr));
    error = "unreadable number " + std::string(text);
    return false;
}

// A well-formed number that the tokenizer refuses (an exponent beyond its
// range, or more digits than it reads into a double): the tokenizer is given
// "0" at offset, and the number is read from its own text.
struct WideNumber {
    std::size_t offset;
    std::string_view text;
};

// The text with every number outside strings that has an exponent, or more
// than 300 characters, written as "0"; wide receives each one. A malformed
// number stays as it is, for the tokenizer to refuse.
std::string with_wide_numbers_as_zero(std::string_view text, std::vector<WideNumber>& wide);

}  // namespace webproxy::json_reading
