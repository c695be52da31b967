#pragma once
// CSV fields: separated by commas; a field is enclosed in double quotes only
// when it holds a comma, a double quote, a carriage return or a line feed,
// and each double quote inside is then doubled.

#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

void append_csv_field(std::string& out, std::string_view field);

// The value's text form (null: an empty field) under the field rules.
void append_csv_value(std::string& out, const Value& v);

}  // namespace webproxy
