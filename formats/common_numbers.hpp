#pragma once
// Numbers in their common written forms, read as parse_json reads them: for
// the readers that take a text straight into typed records and leave every
// other form to parse_json.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Integers that a packet text keeps as they are written: up to 18 digits
// (within 64 bits whatever they are), no leading zero (the tokenizer refuses
// those), and not the negative zero, which the writer writes 0.
inline bool is_plain_integer(std::string_view text) {
    const std::size_t digits_at = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.size() - digits_at;
    if (digits == 0 || digits > 18) return false;
    for (std::size_t i = digits_at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return !(digits_at == 1 && text == "-0");
}

// The value of a number as the tokenizer hands it over: an integer of at
// most 18 digits, or a real that reads whole into a double. nullopt for any
// other form (NaN, Infinity, longer integers, reals beyond the double range).
std::optional<Value> common_number(std::string_view text);

// Appends the number's packet text, laid out as parse_json lays out a value
// it keeps written. False, with nothing appended, for a number not in a
// common form.
bool append_common_number_text(std::string& out, std::string_view text);

}  // namespace webproxy
