#pragma once
// How values of a back-end message are converted where they are used, and the
// text form of a value in file names, CSV fields and console lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

// "Integer, converted": an integer unchanged (JsonError beyond the signed
// 64-bit range); a real cut toward zero (NaN, infinities and reals beyond
// the signed 64-bit range are errors); a text holding a decimal integer
// numeral with an optional sign and surrounding ASCII white space; true and
// false as 1 and 0. Null, arrays, objects and other texts: JsonError.
std::int64_t integer_converted(const Value& v);

// The same conversion where the integer is only compared: an integer beyond
// the signed 64-bit range (an integer, a real or a text) gives nullopt, the
// other faults stay JsonError.
std::optional<std::int64_t> integer_converted_if_fits(const Value& v);

// The same conversion, of any size, as its plain decimal text ("-0" as "0",
// without a plus sign or leading zeros).
std::string integer_converted_text(const Value& v);

// "Compared as text": true only for a text equal, byte for byte, to text.
bool compared_as_text(const Value& v, std::string_view text);

// The text form of a value: an integer in plain decimal, a real in the number
// text form (NaN, Infinity, -Infinity as these words), a text unchanged, null
// as nothing, true and false as these words, an array or an object as its
// packet text.
void append_value_text(std::string& out, const Value& v);
std::string value_text(const Value& v);

// The text form as a console line, an error or a page shows it: whole up to
// max_shown_characters characters; a longer one as its first
// max_shown_characters characters and a mark of its length,
// "123...(1000000 characters)". A character is a well-formed UTF-8
// sequence, or a byte that begins none. At most max_shown_text_bytes bytes.
inline constexpr std::size_t max_shown_characters = 64;
inline constexpr std::size_t max_shown_text_bytes = 4 * max_shown_characters + 36;
void append_shown_text(std::string& out, const Value& v);
std::string shown_text(const Value& v);
// The same for a text as it stands.
void append_shown_string(std::string& out, std::string_view text);
std::string shown_string(std::string_view text);

}  // namespace webproxy
