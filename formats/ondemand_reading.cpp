#include "formats/ondemand_reading.hpp"

#include <charconv>
#include <cstdint>

namespace webproxy {

void JsonReadScratch::ParserDeleter::operator()(OndemandParser* parser) const noexcept { delete parser; }

OndemandParser& JsonReadScratch::ondemand_parser() {
    if (!ondemand_) ondemand_.reset(new OndemandParser);
    return *ondemand_;
}

void JsonReadScratch::trim_ondemand_parser() {
    if (ondemand_ && ondemand_->parser.capacity() > max_kept_bytes) ondemand_.reset();
}

std::size_t JsonReadScratch::kept_bytes() const {
    return copy_.capacity() + (ondemand_ ? ondemand_->parser.capacity() : 0);
}

namespace ondemand_reading {

namespace {

// A number as On Demand hands it over: the characters from its first to the
// next token, white space included, its syntax unchecked. The text is padded
// with zero bytes and the next token cannot start with a digit, so the
// digits are read up to the first other character without a test for the
// end. One pass for the usual integer; the value as common_number gives it.
bool read_number_token(std::string_view token, Value& out) {
    const char* p = token.data();
    const char* const end = p + token.size();
    const bool negative = *p == '-';
    p += negative;
    const char* const digits = p;
    if (!is_digit(*p)) return false;  // NaN, Infinity, or no number at all
    std::uint64_t magnitude = 0;
    if (*p == '0')
        ++p;  // no leading zeros
    else
        while (is_digit(*p)) magnitude = magnitude * 10 + static_cast<unsigned>(*p++ - '0');
    const char* const integer_end = p;
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return false;
        while (is_digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!is_digit(*p)) return false;
        while (is_digit(*p)) ++p;
    }
    const char* const number_end = p;
    for (; p != end; ++p)
        if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') return false;
    if (number_end == integer_end) {
        if (integer_end - digits > 18) return false;
        const auto m = static_cast<std::int64_t>(magnitude);
        out = Value(negative ? -m : m);
        return true;
    }
    double d = 0;
    const auto res = std::from_chars(token.data(), number_end, d);
    if (res.ec != std::errc() || res.ptr != number_end) return false;
    out = Value(d);
    return true;
}

}  // namespace

bool read_number(od::value v, Value& out) { return read_number_token(v.raw_json_token(), out); }

bool other_value(od::value v) {
    od::json_type type;
    if (v.type().get(type)) return false;
    switch (type) {
    case od::json_type::string: {
        std::string_view text;
        return read_text(v, text);
    }
    case od::json_type::number: {
        Value number;
        return read_number(v, number);
    }
    case od::json_type::boolean: {
        bool b = false;
        return !v.get_bool().get(b);
    }
    case od::json_type::null: {
        bool null = false;
        return !v.is_null().get(null) && null;
    }
    default: return false;
    }
}

PaddedDocument::PaddedDocument(std::string_view text, JsonReadScratch& scratch)
    : text_(text), scratch_(scratch), copy_(scratch) {}

PaddedDocument::~PaddedDocument() { scratch_.trim_ondemand_parser(); }

bool PaddedDocument::iterate(od::document& doc) {
    std::string& buffer = copy_.buffer();
    buffer.reserve(text_.size() + simdjson::SIMDJSON_PADDING);
    buffer.assign(text_);
    buffer.append(simdjson::SIMDJSON_PADDING, '\0');
    return !scratch_.ondemand_parser().parser.iterate(buffer.data(), text_.size(), buffer.size()).get(doc);
}

}  // namespace ondemand_reading
}  // namespace webproxy
