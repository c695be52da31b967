/*
 * Turns a Value into packet text by appending to a string the caller supplies, so nested values
 * and several calls build up one buffer. Control recurses through append_value, which picks the
 * form by kind, while texts go through append_json_string. That function copies runs of plain
 * bytes whole and escapes what stands between them, so a text comes out as pure ASCII whatever
 * bytes it held. Nothing is shared between calls except the output string.
 */
#include "formats/json_writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "formats/number_text.hpp"

namespace webproxy {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Only the low 16 bits of unit are written, so a larger code point must be split by the caller
// first.
void append_u_escape(std::string& out, std::uint32_t unit) {
    const char esc[6] = {'\\', 'u', hex_digits[(unit >> 12) & 0xF], hex_digits[(unit >> 8) & 0xF], hex_digits[(unit >> 4) & 0xF],
                         hex_digits[unit & 0xF]};
    out.append(esc, sizeof esc);
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp > 0xFFFF) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one UTF-8 sequence at text[i] (a lead byte >= 0x80). Returns its
// length, or 0 when the bytes are not a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    std::uint32_t min;
    // Leads 0x80 to 0xC1 fall through to the refusal: they are continuation bytes, or could only
    // begin an overlong form of an ASCII character.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_continuation(byte(k))) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    // Refuses what the lead byte alone cannot rule out: overlong forms (E0 80 80 gives 0, below
    // 0x800), values past U+10FFFF (F4 90 80 80) and encoded surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any byte of the word may need an escape: below 0x20, above 0x7E,
// a quote or a backslash. A word that may is looked at byte by byte.
bool may_need_escape(std::uint64_t x) {
    constexpr std::uint64_t ones = ~std::uint64_t{0} / 255;
    constexpr std::uint64_t highs = ones * 0x80;
    const auto has_zero = [](std::uint64_t y) { return (y - ones) & ~y & highs; };
    // A byte below 0x20 borrows and so sets its high bit. The borrow can also mark the byte above
    // it, but only when a real hit lies below, so the yes or no for the word stays right.
    const std::uint64_t control = (x - ones * 0x20) & ~x & highs;
    // Adding one carries 0x7F to 0x80; or-ing x keeps the bytes that were already 0x80 or more,
    // including 0xFF, which wraps to 0.
    const std::uint64_t beyond = ((x + ones) | x) & highs;
    return (control | beyond | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// The end of the run of plain bytes that starts at i, eight at a time.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    for (std::uint64_t word; i + 8 <= n; i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        // The word only tells that some byte needs care, not which; the byte loop below finds it,
        // and also covers a tail shorter than eight.
        if (may_need_escape(word)) break;
    }
    while (i < n && is_plain(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

void append_value(std::string& out, const Value& v);

void append_integer(std::string& out, std::int64_t i) {
    char buf[24];
    // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room and
    // its error code needs no check. No terminator is written, hence the append up to res.ptr.
    const auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

void append_unsigned(std::string& out, std::uint64_t u) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, u);
    out.append(buf, res.ptr);
}

void append_value(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: append_integer(out, v.as_int64()); return;
    case Value::Kind::UInt: append_unsigned(out, v.as_uint64()); return;
    case Value::Kind::BigInt: out += v.as_big_integer().digits; return;
    case Value::Kind::Real: append_number_text(out, v.as_real()); return;
    case Value::Kind::String: append_json_string(out, v.as_string()); return;
    // Copied without escaping or checking, so it must already be packet text.
    case Value::Kind::Written: out += v.written_text(); return;
    case Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (const Value& element : v.as_array()) {
            if (!first) out += packet_separator;
            first = false;
            append_value(out, element);
        }
        out += ']';
        return;
    }
    case Value::Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.as_object()) {
            if (!first) out += packet_separator;
            first = false;
            append_member_name(out, key);
            append_value(out, member);
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // This may move the buffer of out, so text must not point into it. The size is a minimum: an
    // escape takes more room than the byte it replaces.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::size_t run = plain_run_end(text, i);
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n) break;
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x80) {
                append_u_escape(out, c);  // other control characters and U+007F
            } else {
                std::uint32_t cp = 0;
                const std::size_t length = decode_utf8(text, i, cp);
                if (length == 0) {
                    // Only the one bad byte is consumed, so a truncated E2 82 yields two
                    // replacement characters and reading resumes at the next byte.
                    append_u_escape(out, 0xFFFD);
                } else {
                    append_code_point(out, cp);
                    // The shared ++i below accounts for the last byte of the sequence.
                    i += length - 1;
                }
            }
        }
        ++i;
    }
    out += '"';
}

void append_packet_text(std::string& out, const Value& v) { append_value(out, v); }

std::string to_packet_text(const Value& v) {
    std::string out;
    append_value(out, v);
    return out;
}

}  // namespace webproxy
