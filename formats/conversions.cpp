#include "formats/conversions.hpp"

#include <charconv>
#include <cmath>

#include "formats/json_writer.hpp"

namespace webproxy {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::int64_t integer_from_text(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    std::string_view numeral(text.data() + begin, end - begin);
    const bool plus = !numeral.empty() && numeral[0] == '+';
    if (plus) numeral.remove_prefix(1);
    const bool minus = !plus && !numeral.empty() && numeral[0] == '-';
    const std::string_view digits = numeral.substr(minus ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        throw JsonError("text '" + text + "' is not an integer numeral");
    std::int64_t i = 0;
    const auto res = std::from_chars(numeral.data(), numeral.data() + numeral.size(), i);
    if (res.ec != std::errc() || res.ptr != numeral.data() + numeral.size())
        throw JsonError("integer '" + text + "' is out of the 64-bit range");
    return i;
}

std::int64_t integer_from_real(double d) {
    if (std::isnan(d) || std::isinf(d)) throw JsonError("real " + value_text(Value(d)) + " is not convertible to an integer");
    const double t = std::trunc(d);
    // [-2^63, 2^63): both bounds are exact doubles.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        throw JsonError("real " + value_text(Value(d)) + " is out of the 64-bit integer range");
    return static_cast<std::int64_t>(t);
}

}  // namespace

std::int64_t integer_converted(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int: return v.as_int64();
    case Value::Kind::UInt:
    case Value::Kind::BigInt: throw JsonError("integer " + value_text(v) + " is out of the 64-bit signed range");
    case Value::Kind::Real: return integer_from_real(v.as_real());
    case Value::Kind::String: return integer_from_text(v.as_string());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    default: throw JsonError(std::string("cannot convert ") + v.kind_name() + " to an integer");
    }
}

bool compared_as_text(const Value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

void append_value_text(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return;
    case Value::Kind::String: out += v.as_string(); return;
    default: append_packet_text(out, v); return;  // numbers, true, false, arrays, objects
    }
}

std::string value_text(const Value& v) {
    std::string out;
    append_value_text(out, v);
    return out;
}

}  // namespace webproxy
