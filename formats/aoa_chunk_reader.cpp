#include "formats/aoa_chunk_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "formats/json_tokenizer.hpp"
#include "formats/json_writer.hpp"
#include "formats/utf8.hpp"
#include "formats/common_numbers.hpp"

namespace webproxy {

namespace {

// Texts are read with the encoding unchecked: each one kept or written is
// checked here. Well-formed UTF-8 holds no surrogate, so a lone surrogate
// escape, which the general reader refuses, is refused too.
bool whole_text(std::string_view text) { return is_valid_utf8(text); }

// Equal texts; the first letters tell most keys apart without a call.
bool same_key(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.substr(1) == b.substr(1)));
}

// A member's name as append_member_name writes it, short plain names (those
// of samples) without the escaping walk; in pieces short enough that the
// text's capacity grows as with append_member_name.
void append_name(std::string& out, std::string_view name) {
    const bool plain = name.size() <= 8 && std::all_of(name.begin(), name.end(), [](char c) {
                           return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
                       });
    if (!plain) return append_member_name(out, name);
    out += '"';
    out.append(name);
    out += "\": ";
}

constexpr std::size_t max_samples = 1024;
constexpr std::size_t max_sample_members = 8;
constexpr std::size_t max_envelope_members = 16;

// Where the reading stands: what the next event must be.
enum class At {
    document,          // the top-level object starts
    identifier_key,
    identifier,        // a text
    message_key,
    message,           // an object starts
    envelope_key,      // a member of the message, or "payload"
    envelope_value,    // a text, number, true, false or null
    payload,           // an object starts
    payload_key,       // the next of payload_keys
    payload_number,
    samples_key,
    samples,           // an array starts
    sample,            // an object starts, or the array ends
    sample_key,        // a key, or the object ends
    sample_value,      // a text, number, true, false or null
    payload_end,
    message_end,
    document_end,
    done,
};

// Every handler call answers whether the text is still in the common form;
// false stops the tokenizer, and the chunk is declined.
class ChunkHandler {
public:
    explicit ChunkHandler(std::string_view handle_key) : payload_keys_{handle_key, "offset", "channel",
                                                                        "samplesLength", "rssi", "antenna"} {}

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
        switch (at_) {
        case At::envelope_value:
            at_ = At::envelope_key;
            return common_number(text).has_value();
        case At::payload_number: {
            std::optional<Value> number = common_number(text);
            if (!number) return false;
            *payload_values()[field_++] = std::move(*number);
            at_ = field_ == payload_keys_.size() ? At::samples_key : At::payload_key;
            return true;
        }
        case At::sample_value:
            at_ = At::sample_key;
            if (!is_plain_integer(text)) return append_common_number_text(samples_, text);
            samples_.append(text);
            return true;
        default: return false;
        }
    }

    bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view text(str, length);
        if (!whole_text(text)) return false;
        switch (at_) {
        case At::identifier:
            chunk_.identifier = Value(std::string(text));
            at_ = At::message_key;
            return true;
        case At::envelope_value: at_ = At::envelope_key; return true;
        case At::sample_value:
            append_json_string(samples_, text);
            at_ = At::sample_key;
            return true;
        default: return false;
        }
    }

    bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view key(str, length);
        switch (at_) {
        case At::identifier_key: return expect(same_key(key, "identifier"), At::identifier);
        case At::message_key: return expect(same_key(key, "message"), At::message);
        case At::envelope_key:
            if (same_key(key, "payload")) return expect(true, At::payload);
            return expect(++envelope_members_ <= max_envelope_members && whole_text(key), At::envelope_value);
        case At::payload_key: return expect(same_key(key, payload_keys_[field_]), At::payload_number);
        case At::samples_key: return expect(same_key(key, "samples"), At::samples);
        case At::sample_key: return sample_key(key);
        default: return false;
        }
    }

    bool StartObject() {
        switch (at_) {
        case At::document: return expect(true, At::identifier_key);
        case At::message: return expect(true, At::envelope_key);
        case At::payload: return expect(true, At::payload_key);
        case At::sample:
            if (++sample_count_ > max_samples) return false;
            // As the packet text builder of parse_json lays it out.
            if (sample_count_ > 1) samples_ += packet_separator;
            samples_ += '{';
            sample_keys_count_ = 0;
            return expect(true, At::sample_key);
        default: return false;
        }
    }

    bool EndObject(rapidjson::SizeType /*member_count*/) {
        switch (at_) {
        case At::sample_key:
            samples_ += '}';
            return expect(true, At::sample);
        case At::payload_end: return expect(true, At::message_end);
        case At::message_end: return expect(true, At::document_end);
        case At::document_end: return expect(true, At::done);
        default: return false;
        }
    }

    bool StartArray() {
        if (at_ != At::samples) return false;
        samples_ += '[';
        return expect(true, At::sample);
    }

    bool EndArray(rapidjson::SizeType /*element_count*/) {
        if (at_ != At::sample) return false;
        samples_ += ']';
        chunk_.samples = Value::written(std::move(samples_));
        return expect(true, At::payload_end);
    }

    bool done() const { return at_ == At::done; }
    AoaChunk take() { return std::move(chunk_); }

private:
    // Goes on at next when the event is the one expected.
    bool expect(bool expected, At next) {
        at_ = next;
        return expected;
    }

    std::array<Value*, 6> payload_values() {
        return {&chunk_.handle, &chunk_.offset, &chunk_.channel, &chunk_.samplesLength, &chunk_.rssi,
                &chunk_.antenna};
    }

    bool sample_key(std::string_view key) {
        if (sample_keys_count_ == max_sample_members || !whole_text(key)) return false;
        for (std::size_t i = 0; i < sample_keys_count_; ++i)
            if (same_key(sample_keys_[i], key)) return false;  // a duplicate replaces the earlier member where it stands
        if (sample_keys_count_ > 0) samples_ += packet_separator;
        sample_keys_[sample_keys_count_++] = key;
        append_name(samples_, key);
        return expect(true, At::sample_value);
    }

    bool scalar(const Value& v) {
        switch (at_) {
        case At::envelope_value: return expect(true, At::envelope_key);
        case At::sample_value:
            append_packet_text(samples_, v);
            return expect(true, At::sample_key);
        default: return false;
        }
    }

    std::array<std::string_view, 6> payload_keys_;
    At at_ = At::document;
    std::size_t field_ = 0;
    std::size_t envelope_members_ = 0;
    std::size_t sample_count_ = 0;
    std::array<std::string_view, max_sample_members> sample_keys_;
    std::size_t sample_keys_count_ = 0;
    std::string samples_;
    AoaChunk chunk_;
};

}  // namespace

std::optional<AoaChunk> read_aoa_chunk(std::string_view text, std::string_view handle_key) {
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
    ChunkHandler handler(handle_key);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<json_tokenizer::unchecked_parse_flags>(stream, handler);
    // The stream reads a NUL byte as the end of the text.
    if (result.IsError() || !handler.done() || stream.Tell() != buffer.size()) return std::nullopt;
    return handler.take();
}

}  // namespace webproxy
