#pragma once
// The envelope of a raw result in its common form, read from the tokenizer's
// events for the typed readers of raw results (for the sources of formats/,
// which see RapidJSON): a top-level object with "identifier" (a text) and
// "message" (an object with "payload", an object), each once, in any order,
// and at most 16 other members of the two objects whose values are texts,
// numbers, true, false or null:
//
//   {"type": "RTLS_RESPONSE", "identifier": "01:AB", "message":
//    {"originator": "Nwp", "command": "...", "payload": {...}}}
//
// The payload's events go to a payload handler, which reads it into its
// typed record. Anything else (a container among the other members, a
// duplicate, a value of another kind, a number or text that is not in a
// common form) declines the text: the general reader (parse_json) takes it,
// and gives the same values for every text that is taken here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/common_numbers.hpp"
#include "formats/json_read_scratch.hpp"
#include "formats/json_tokenizer.hpp"
#include "formats/json_value.hpp"
#include "formats/utf8.hpp"

namespace webproxy::raw_result_envelope {

// Texts are read with the encoding unchecked: each one kept or written is
// checked by the handlers. Well-formed UTF-8 holds no surrogate, so a lone
// surrogate escape, which the general reader refuses, is refused too.
inline bool whole_text(std::string_view text) { return is_valid_utf8(text); }

// Equal texts; the first letters tell most keys apart without a call.
inline bool same_key(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.substr(1) == b.substr(1)));
}

// A payload handler has, each answering whether the text is still in the
// common form: key(name), string(text) (its encoding checked),
// number(text), scalar(value) for null, true and false, start_object(),
// end_object(), start_array(), end_array() for the containers inside the
// payload, and finish() once the payload ends.
template <class Payload>
class EnvelopeHandler {
public:
    // scratch: shares the identifier's text with the texts read before.
    EnvelopeHandler(Payload& payload, JsonReadScratch& scratch) : payload_(payload), scratch_(scratch) {}

    bool Null() { return scalar(Value()); }
    bool Bool(bool b) { return scalar(Value(b)); }
    // With numbers handed over as text only RawNumber is called.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }

    bool RawNumber(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view text(str, length);
        if (at_ == At::payload) return payload_.number(text);
        return other_value(common_number(text).has_value());
    }

    bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view text(str, length);
        if (!whole_text(text)) return false;
        switch (at_) {
        case At::payload: return payload_.string(text);
        case At::identifier:
            identifier_ = scratch_.known_identifier(text);
            return expect(true, At::top_key);
        default: return other_value(true);
        }
    }

    bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view key(str, length);
        switch (at_) {
        case At::payload: return payload_.key(key);
        case At::top_key:
            // Each of the two members once: a later one would replace the earlier.
            if (same_key(key, "identifier")) return expect(!std::exchange(seen_identifier_, true), At::identifier);
            if (same_key(key, "message")) return expect(!std::exchange(seen_message_, true), At::message);
            return other_key(key, At::top_value);
        case At::message_key:
            if (same_key(key, "payload")) return expect(!std::exchange(seen_payload_, true), At::payload_start);
            return other_key(key, At::message_value);
        default: return false;
        }
    }

    bool StartObject() {
        switch (at_) {
        case At::payload: ++depth_; return payload_.start_object();
        case At::document: return expect(true, At::top_key);
        case At::message: return expect(true, At::message_key);
        case At::payload_start: return expect(true, At::payload);
        default: return false;
        }
    }

    bool EndObject(rapidjson::SizeType /*member_count*/) {
        switch (at_) {
        case At::payload:
            if (depth_ == 0) return expect(payload_.finish(), At::message_key);
            --depth_;
            return payload_.end_object();
        case At::message_key: return expect(seen_payload_, At::top_key);
        case At::top_key: return expect(seen_identifier_ && seen_message_, At::done);
        default: return false;
        }
    }

    bool StartArray() {
        if (at_ != At::payload) return false;
        ++depth_;
        return payload_.start_array();
    }
    bool EndArray(rapidjson::SizeType /*element_count*/) {
        if (at_ != At::payload) return false;
        --depth_;
        return payload_.end_array();
    }

    bool done() const { return at_ == At::done; }
    Value take_identifier() { return std::move(identifier_); }

private:
    static constexpr std::size_t max_other_members = 16;

    // Where the reading stands: what the next event must be.
    enum class At {
        document,       // the top-level object starts
        top_key,        // a member of the top-level object, or its end
        identifier,     // a text
        top_value,      // of another member: a text, number, true, false or null
        message,        // an object starts
        message_key,    // a member of the message, or its end
        message_value,  // of a member but the payload: a text, number, true, false or null
        payload_start,  // an object starts
        payload,        // inside it: the payload handler's
        done,
    };

    // Goes on at next when the event is the one expected.
    bool expect(bool expected, At next) {
        at_ = next;
        return expected;
    }

    // A member that is not read, of the top-level object or of the message.
    bool other_key(std::string_view key, At value) {
        return expect(++other_members_ <= max_other_members && whole_text(key), value);
    }

    // Its value, when it is a text, a number in a common form, true, false or null.
    bool other_value(bool common) {
        if (at_ == At::top_value) return expect(common, At::top_key);
        return expect(common && at_ == At::message_value, At::message_key);
    }

    bool scalar(const Value& v) {
        if (at_ == At::payload) return payload_.scalar(v);
        return other_value(true);
    }

    Payload& payload_;
    JsonReadScratch& scratch_;
    At at_ = At::document;
    bool seen_identifier_ = false;
    bool seen_message_ = false;
    bool seen_payload_ = false;
    std::size_t other_members_ = 0;
    std::size_t depth_ = 0;  // of the containers open inside the payload
    Value identifier_;
};

// Reads text with the payload handler; the identifier (a text) when the
// whole text is in the common form, else nullopt.
template <class Payload>
std::optional<Value> read_raw_result(std::string_view text, Payload& payload, JsonReadScratch& scratch) {
    JsonReadScratch::WorkingCopy copy(scratch);
    std::string& buffer = copy.buffer();
    buffer.assign(text);
    // The copy ends with a NUL byte, where the stream stops: without its
    // encoding check the tokenizer reads no further.
    rapidjson::InsituStringStream stream(buffer.data());
    EnvelopeHandler<Payload> handler(payload, scratch);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<json_tokenizer::unchecked_parse_flags>(stream, handler);
    // The stream reads a NUL byte as the end of the text.
    if (result.IsError() || !handler.done() || stream.Tell() != buffer.size()) return std::nullopt;
    return handler.take_identifier();
}

}  // namespace webproxy::raw_result_envelope
