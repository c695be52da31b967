#pragma once
// How values of a back-end message are converted where they are used, and the
// text form of a value in file names, CSV fields and console lines.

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

}  // namespace webproxy
