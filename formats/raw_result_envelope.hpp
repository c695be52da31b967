#pragma once
// The envelope of a raw result in its common form, read from the tokenizer's
// events for the typed readers of raw results (for the sources of formats/,
// which see RapidJSON):
//
//   {"identifier": <text>, "message": {<members whose values are texts,
//   numbers, true, false or null, at most 16>, "payload": {...}}}
//
// with the payload the last member of the message. The payload's events go
// to a payload handler, which reads it into its typed record. Anything else
// (another order, another member, a duplicate, a value of another kind, a
// number or text that is not in a common form) declines the text: the
// general reader (parse_json) takes it, and gives the same values for every
// text that is taken here.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "formats/common_numbers.hpp"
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
    explicit EnvelopeHandler(Payload& payload) : payload_(payload) {}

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
        return expect(at_ == At::envelope_value && common_number(text).has_value(), At::envelope_key);
    }

    bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view text(str, length);
        if (!whole_text(text)) return false;
        switch (at_) {
        case At::payload: return payload_.string(text);
        case At::identifier:
            identifier_ = known_identifier(text);
            return expect(true, At::message_key);
        case At::envelope_value: return expect(true, At::envelope_key);
        default: return false;
        }
    }

    bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view key(str, length);
        switch (at_) {
        case At::payload: return payload_.key(key);
        case At::identifier_key: return expect(same_key(key, "identifier"), At::identifier);
        case At::message_key: return expect(same_key(key, "message"), At::message);
        case At::envelope_key:
            if (same_key(key, "payload")) return expect(true, At::payload_start);
            return expect(++envelope_members_ <= max_envelope_members && whole_text(key), At::envelope_value);
        default: return false;
        }
    }

    bool StartObject() {
        switch (at_) {
        case At::payload: ++depth_; return payload_.start_object();
        case At::document: return expect(true, At::identifier_key);
        case At::message: return expect(true, At::envelope_key);
        case At::payload_start: return expect(true, At::payload);
        default: return false;
        }
    }

    bool EndObject(rapidjson::SizeType /*member_count*/) {
        switch (at_) {
        case At::payload:
            if (depth_ == 0) return expect(payload_.finish(), At::message_end);
            --depth_;
            return payload_.end_object();
        case At::message_end: return expect(true, At::document_end);
        case At::document_end: return expect(true, At::done);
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
    static constexpr std::size_t max_envelope_members = 16;

    // Where the reading stands: what the next event must be.
    enum class At {
        document,        // the top-level object starts
        identifier_key,
        identifier,      // a text
        message_key,
        message,         // an object starts
        envelope_key,    // a member of the message, or "payload"
        envelope_value,  // a text, number, true, false or null
        payload_start,   // an object starts
        payload,         // inside it: the payload handler's
        message_end,
        document_end,
        done,
    };

    // Goes on at next when the event is the one expected.
    bool expect(bool expected, At next) {
        at_ = next;
        return expected;
    }

    // The identifier as a text value, shared with the last texts of the
    // same identifier that this thread read: a copy of a text value counts
    // the text whole, as a text of its own does, and costs no allocation.
    static Value known_identifier(std::string_view text) {
        thread_local std::array<Value, 8> known;
        thread_local std::size_t next = 0;
        for (const Value& v : known)
            if (v.is_string() && v.as_string() == text) return v;
        Value made{std::string(text)};
        if (text.size() <= 64) known[next++ % known.size()] = made;
        return made;
    }

    bool scalar(const Value& v) {
        if (at_ == At::payload) return payload_.scalar(v);
        return expect(at_ == At::envelope_value, At::envelope_key);
    }

    Payload& payload_;
    At at_ = At::document;
    std::size_t envelope_members_ = 0;
    std::size_t depth_ = 0;  // of the containers open inside the payload
    Value identifier_;
};

// Reads text with the payload handler; the identifier (a text) when the
// whole text is in the common form, else nullopt.
template <class Payload>
std::optional<Value> read_raw_result(std::string_view text, Payload& payload) {
    // Reused by each thread; a copy of a very large text is not kept.
    thread_local std::string buffer;
    struct Release {
        ~Release() {
            if (buffer.capacity() > std::size_t{1} << 20) std::string().swap(buffer);
        }
    } release;
    buffer.assign(text);
    // The copy ends with a NUL byte, where the stream stops: without its
    // encoding check the tokenizer reads no further.
    rapidjson::InsituStringStream stream(buffer.data());
    EnvelopeHandler<Payload> handler(payload);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<json_tokenizer::unchecked_parse_flags>(stream, handler);
    // The stream reads a NUL byte as the end of the text.
    if (result.IsError() || !handler.done() || stream.Tell() != buffer.size()) return std::nullopt;
    return handler.take_identifier();
}

}  // namespace webproxy::raw_result_envelope
