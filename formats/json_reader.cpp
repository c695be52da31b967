// The passes of the tokenizer over a text and the errors that end reading.
// The handler that takes the tokenizer's events is in
// json_document_handler.hpp; what it builds, in json_value_builder.hpp and
// json_written_values.hpp; numbers, in json_number_reading.*.

#include "formats/json_reader.hpp"

#include <rapidjson/error/en.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json_document_handler.hpp"
#include "formats/json_number_reading.hpp"
#include "formats/json_tokenizer.hpp"

namespace webproxy {
namespace {

using json_reading::WideNumber;
using json_tokenizer::InPlaceStream;
using json_tokenizer::parse_flags;

// The handler under a name of this source alone: the tokenizer made for it
// is then this source's own, which the compiler inlines into its one caller
// (with the handler's type named outside, the reading took 3 to 5% longer).
struct DocumentHandler : json_reading::DocumentHandler {
    using json_reading::DocumentHandler::DocumentHandler;
};

JsonParseError fault_at(std::size_t offset, const std::string& why) {
    return JsonParseError("invalid JSON at offset " + std::to_string(offset) + ": " + why, offset);
}

// How one pass of the tokenizer over the text ends, short of a fault of the
// text (JsonParseError): either with the document read, or with one of the
// two reasons to read it again.
enum class PassEnd {
    read,
    // A well-formed number that the tokenizer refuses (an exponent beyond its
    // range, or more digits than it reads into a double): read again with
    // such numbers read here.
    number_too_big,
    // Something that the written form cannot follow (a duplicate member):
    // read again with every value built.
    written_form_refused,
};

struct Pass {
    PassEnd end;
    Value value;                 // read
    std::size_t stopped_at = 0;  // number_too_big: the offset of the number
};

// One pass of the tokenizer over buffer (a copy of a text of text_size
// bytes), read in place; the numbers at the offsets of wide are read from
// their own text.
Pass read_in_place(std::string& buffer, std::size_t text_size, const std::vector<WideNumber>& wide,
                   const std::span<const std::string_view>* written_path) {
    InPlaceStream stream(buffer.data(), buffer.size());
    DocumentHandler handler(buffer.data(), wide, written_path, value_bytes_limit(text_size));
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<parse_flags>(stream, handler);
    if (handler.written_form_refused()) return {PassEnd::written_form_refused, Value()};
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) return {PassEnd::number_too_big, Value(), result.Offset()};
    if (handler.values().over_limit())
        throw JsonParseError("document not read: its values would take more than " +
                                 std::to_string(handler.values().value_bytes_limit()) + " bytes (at offset " +
                                 std::to_string(result.Offset()) + ")",
                             result.Offset());
    if (result.IsError())
        throw fault_at(result.Offset(), result.Code() == rapidjson::kParseErrorTermination && !handler.error().empty()
                                            ? handler.error()
                                            : std::string(rapidjson::GetParseError_En(result.Code())));
    // The stream reads a NUL byte as the end of the text.
    if (stream.Tell() != buffer.size())
        throw fault_at(stream.Tell(), "The document root must not be followed by other values.");
    return {PassEnd::read, handler.take_result()};
}

// Reads text, with buffer as its working copy, numbers too big for the
// tokenizer included; ends read or written_form_refused.
Pass read_text(std::string_view text, std::string& buffer, const std::span<const std::string_view>* written_path) {
    buffer.assign(text);
    Pass pass = read_in_place(buffer, text.size(), {}, written_path);
    if (pass.end != PassEnd::number_too_big) return pass;
    // Rare: read again with the numbers the tokenizer cannot take read here.
    std::vector<WideNumber> wide;
    buffer = with_wide_numbers_as_zero(text, wide);
    pass = read_in_place(buffer, text.size(), wide, written_path);
    // One that the rewrite did not take (such as an exponent after NaN).
    if (pass.end == PassEnd::number_too_big)
        throw fault_at(pass.stopped_at, rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
    return pass;
}

Value parse(std::string_view text, const std::span<const std::string_view>* written_path,
            JsonReadScratch& scratch) {
    JsonReadScratch::WorkingCopy copy(scratch);
    Pass pass = read_text(text, copy.buffer(), written_path);
    if (pass.end == PassEnd::written_form_refused) pass = read_text(text, copy.buffer(), nullptr);
    return std::move(pass.value);
}

}  // namespace

Value parse_json(std::string_view text, JsonReadScratch& scratch) { return parse(text, nullptr, scratch); }

Value parse_json(std::string_view text, std::span<const std::string_view> written_path, JsonReadScratch& scratch) {
    return parse(text, &written_path, scratch);
}

Value parse_json(std::string_view text) {
    JsonReadScratch scratch;
    return parse_json(text, scratch);
}

Value parse_json(std::string_view text, std::span<const std::string_view> written_path) {
    JsonReadScratch scratch;
    return parse_json(text, written_path, scratch);
}

}  // namespace webproxy
