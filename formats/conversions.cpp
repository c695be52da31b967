/*
 * Converts message values to integers and to text. Integer conversion has one core,
 * integer_converted_if_fits, which tells a number too large for 64 bits (nullopt) from a value
 * that is no integer at all (JsonError). integer_converted turns the first case into an error too,
 * and integer_converted_text writes the number at any size. The shown forms shorten long texts for
 * messages, including the errors thrown here.
 */
#include "formats/conversions.hpp"

#include <charconv>
#include <cmath>

#include "formats/json_writer.hpp"
#include "formats/utf8.hpp"

namespace webproxy {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The decimal numeral of a text: an optional sign and digits, surrounded by
// ASCII white space. Returns the digits without leading zeros ("0" for zero)
// and whether the sign is a minus.
std::string_view numeral_digits(const std::string& text, bool& minus) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    // A view into text, as is the returned one, so the text must outlive the digits.
    std::string_view numeral(text.data() + begin, end - begin);
    minus = !numeral.empty() && numeral[0] == '-';
    // Takes off one sign only; in "+-5" the second fails the digit test below.
    if (!numeral.empty() && (numeral[0] == '+' || minus)) numeral.remove_prefix(1);
    if (numeral.empty() || numeral.find_first_not_of("0123456789") != std::string_view::npos)
        throw JsonError("text '" + shown_string(text) + "' is not an integer numeral");
    // " -007 " gives "7" with minus set; "000" has no other digit and gives "0".
    const std::size_t first = numeral.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : numeral.substr(first);
}

std::optional<std::int64_t> integer_from_text(const std::string& text) {
    bool minus = false;
    const std::string_view digits = numeral_digits(text, minus);
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // the magnitude of the lowest int64
    // from_chars reports magnitudes beyond 64 bits. 2^63 itself fits only with a minus:
    // -9223372036854775808 passes, 9223372036854775808 does not.
    if (res.ec != std::errc() || magnitude > limit || (!minus && magnitude == limit)) return std::nullopt;
    // Negated while unsigned, because the magnitude 2^63 has no positive int64 to negate.
    return minus ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

double whole_real(double d) {
    if (std::isnan(d) || std::isinf(d)) throw JsonError("real " + value_text(Value(d)) + " is not convertible to an integer");
    // -0.5 is cut to -0.0, and adding 0.0 makes it plain 0, so no "-0" reaches the text form.
    return std::trunc(d) + 0.0;  // -0.0 is 0
}

std::optional<std::int64_t> integer_from_real(double d) {
    const double t = whole_real(d);
    // [-2^63, 2^63): both bounds are exact doubles.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace

std::optional<std::int64_t> integer_converted_if_fits(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int: return v.as_int64();
    case Value::Kind::UInt:
    // Both kinds count as beyond the signed range, without a look at the value.
    case Value::Kind::BigInt: return std::nullopt;
    case Value::Kind::Real: return integer_from_real(v.as_real());
    case Value::Kind::String: return integer_from_text(v.as_string());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    default: throw JsonError(std::string("cannot convert ") + v.kind_name() + " to an integer");
    }
}

std::int64_t integer_converted(const Value& v) {
    if (const auto i = integer_converted_if_fits(v)) return *i;
    // The number is shortened for the message, as it can have any number of digits.
    throw JsonError("integer " + shown_string(integer_converted_text(v)) + " is out of the 64-bit signed range");
}

std::string integer_converted_text(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::UInt:
    case Value::Kind::BigInt: return value_text(v);
    case Value::Kind::Real: {
        char buf[400];  // the largest double has 309 digits
        // Fixed notation with no decimals writes each digit: 1e20 gives "100000000000000000000".
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, whole_real(v.as_real()),
                                              std::chars_format::fixed, 0).ptr);
    }
    case Value::Kind::String: {
        bool minus = false;
        const std::string_view digits = numeral_digits(v.as_string(), minus);
        return (minus && digits != "0" ? "-" : "") + std::string(digits);
    }
    // Int and Bool convert here and other kinds throw. Neither of the two gives nullopt, so this
    // call and the one in integer_converted's error message cannot call each other endlessly.
    default: return std::to_string(integer_converted(v));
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

void append_shown_string(std::string& out, std::string_view text) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < max_shown_characters) end += character_at(text, end), ++characters;
    // A text of exactly max_shown_characters is still shown whole.
    if (end == text.size()) {
        out += text;
        return;
    }
    // Counting goes on to the end without copying: 70 letters "a" give 64 of them and "...(70
    // characters)".
    std::size_t all = characters;
    for (std::size_t at = end; at < text.size(); at += character_at(text, at)) ++all;
    out += text.substr(0, end);
    out += "...(";
    out += std::to_string(all);
    out += " characters)";
}

void append_shown_text(std::string& out, const Value& v) {
    // The first three kinds already hold their text, so a long one is shortened without copying it
    // whole first.
    switch (v.kind()) {
    case Value::Kind::String: return append_shown_string(out, v.as_string());
    case Value::Kind::BigInt: return append_shown_string(out, v.as_big_integer().digits);
    case Value::Kind::Written: return append_shown_string(out, v.written_text());
    default: return append_shown_string(out, value_text(v));
    }
}

std::string shown_string(std::string_view text) {
    std::string out;
    append_shown_string(out, text);
    return out;
}

std::string shown_text(const Value& v) {
    std::string out;
    append_shown_text(out, v);
    return out;
}

}  // namespace webproxy
