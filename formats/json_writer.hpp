#pragma once
// The packet text of a value: one line, ", " and ": " separators, ASCII only
// (every character outside printable ASCII escaped, \u escapes in lowercase
// hex, surrogate pairs above U+FFFF), integers in decimal and reals in the
// number text form.

#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

void append_packet_text(std::string& out, const Value& v);
std::string to_packet_text(const Value& v);

// A JSON string literal of text, quoted and escaped as above. Bytes that are
// not valid UTF-8 are written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// The layout, for code that writes a packet text piece by piece (the reader
// writes the values that it keeps as packet text while it reads them): what
// stands between two members of an object or two elements of an array, and a
// member's name with what stands between it and the value.
inline constexpr std::string_view packet_separator = ", ";
inline void append_member_name(std::string& out, std::string_view name) {
    append_json_string(out, name);
    out += ": ";
}

}  // namespace webproxy
