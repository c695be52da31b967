/*
 * Appends fields to a CSV row, quoting only where the content needs it; separators and line ends
 * are the caller's work.
 */
#include "formats/csv.hpp"

#include "formats/conversions.hpp"
#include "formats/number_text.hpp"

namespace webproxy {

void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        // Doubled inside the quotes: a"b is written "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_csv_value(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return;
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::BigInt:
    case Value::Kind::Bool: append_value_text(out, v); return;  // never needs quotes
    case Value::Kind::Real: append_number_text(out, v.as_real()); return;  // the common cell, written directly
    case Value::Kind::String: append_csv_field(out, v.as_string()); return;
    // Arrays and objects become packet text, whose commas and quotes need the field rules.
    default: append_csv_field(out, value_text(v)); return;
    }
}

}  // namespace webproxy
