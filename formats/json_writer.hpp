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

}  // namespace webproxy
