#include "formats/raw_result_envelope.hpp"

#include <charconv>
#include <cstdint>

#include "formats/common_numbers.hpp"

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

namespace raw_result_envelope {

namespace {

// A number as On Demand hands it over: the characters from its first to the
// next token, white space included, its syntax unchecked.
struct NumberToken {
    std::string_view text;  // the number alone, its syntax checked
    bool integer = false;   // digits alone
    std::size_t digits = 0;
    std::uint64_t magnitude = 0;  // of an integer of at most 19 digits
};

// The text is padded with zero bytes and the next token cannot start with a
// digit, so the digits are read up to the first other character without a
// test for the end; an integer's value is taken on the way.
std::optional<NumberToken> scan_number(std::string_view token) {
    const char* p = token.data();
    const char* const end = p + token.size();
    p += *p == '-';
    const char* const digits = p;
    if (!is_digit(*p)) return std::nullopt;  // NaN, Infinity, or no number at all
    NumberToken number;
    if (*p == '0')
        ++p;  // no leading zeros
    else
        while (is_digit(*p)) number.magnitude = number.magnitude * 10 + static_cast<unsigned>(*p++ - '0');
    const char* const integer_end = p;
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return std::nullopt;
        while (is_digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!is_digit(*p)) return std::nullopt;
        while (is_digit(*p)) ++p;
    }
    number.text = std::string_view(token.data(), static_cast<std::size_t>(p - token.data()));
    for (; p != end; ++p)
        if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') return std::nullopt;
    number.integer = number.text.end() == integer_end;
    number.digits = static_cast<std::size_t>(integer_end - digits);
    return number;
}

}  // namespace

bool read_number(od::value v, Value& out) {
    const std::optional<NumberToken> number = scan_number(v.raw_json_token());
    if (!number) return false;
    if (number->integer) {
        // As common_number reads it: at most 18 digits.
        if (number->digits > 18) return false;
        const auto m = static_cast<std::int64_t>(number->magnitude);
        out = Value(number->text[0] == '-' ? -m : m);
        return true;
    }
    double d = 0;
    const char* const end = number->text.data() + number->text.size();
    const auto res = std::from_chars(number->text.data(), end, d);
    if (res.ec != std::errc() || res.ptr != end) return false;
    out = Value(d);
    return true;
}

bool append_number_text(od::value v, std::string& out) {
    const std::optional<NumberToken> number = scan_number(v.raw_json_token());
    if (!number) return false;
    // An integer kept as it is written (is_plain_integer), without a second look at its digits.
    if (number->integer && number->digits <= 18 && !(number->magnitude == 0 && number->text[0] == '-')) {
        out.append(number->text);
        return true;
    }
    return append_common_number_text(out, number->text);
}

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

}  // namespace raw_result_envelope
}  // namespace webproxy
