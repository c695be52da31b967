#include "formats/aoa_chunk_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "formats/json_writer.hpp"
#include "formats/raw_result_envelope.hpp"

namespace webproxy {

namespace {

using raw_result_envelope::same_key;
using raw_result_envelope::whole_text;

constexpr std::size_t max_samples = 1024;
constexpr std::size_t max_sample_members = 8;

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

// The payload: the six members, then the samples, kept as the packet text
// that the general reader writes of them.
class ChunkPayload {
public:
    ChunkPayload(std::string_view handle_key, AoaChunk& chunk)
        : keys_{handle_key, "offset", "channel", "samplesLength", "rssi", "antenna"},
          values_{&chunk.handle, &chunk.offset, &chunk.channel, &chunk.samplesLength, &chunk.rssi, &chunk.antenna},
          chunk_(chunk) {}

    bool key(std::string_view key) {
        switch (at_) {
        case At::member_key: return expect(same_key(key, keys_[field_]), At::member_value);
        case At::samples_key: return expect(same_key(key, "samples"), At::samples);
        case At::sample_key: return sample_key(key);
        default: return false;
        }
    }

    bool number(std::string_view text) {
        switch (at_) {
        case At::member_value: {
            std::optional<Value> number = common_number(text);
            if (!number) return false;
            *values_[field_++] = std::move(*number);
            return expect(true, field_ == keys_.size() ? At::samples_key : At::member_key);
        }
        case At::sample_value:
            at_ = At::sample_key;
            if (!is_plain_integer(text)) return append_common_number_text(samples_, text);
            samples_.append(text);
            return true;
        default: return false;
        }
    }

    bool string(std::string_view text) {
        if (at_ != At::sample_value) return false;
        append_json_string(samples_, text);
        return expect(true, At::sample_key);
    }

    bool scalar(const Value& v) {
        if (at_ != At::sample_value) return false;
        append_packet_text(samples_, v);
        return expect(true, At::sample_key);
    }

    bool start_array() {
        if (at_ != At::samples) return false;
        // As the packet text builder of parse_json lays it out.
        samples_ += '[';
        return expect(true, At::sample);
    }

    bool start_object() {
        if (at_ != At::sample || ++sample_count_ > max_samples) return false;
        if (sample_count_ > 1) samples_ += packet_separator;
        samples_ += '{';
        sample_keys_count_ = 0;
        return expect(true, At::sample_key);
    }

    bool end_object() {
        if (at_ != At::sample_key) return false;
        samples_ += '}';
        return expect(true, At::sample);
    }

    bool end_array() {
        if (at_ != At::sample) return false;
        samples_ += ']';
        chunk_.samples = Value::written(std::move(samples_));
        return expect(true, At::end);
    }

    bool finish() const { return at_ == At::end; }

private:
    // What the next event must be.
    enum class At {
        member_key,    // the next of keys_
        member_value,  // a number
        samples_key,
        samples,       // an array starts
        sample,        // an object starts, or the array ends
        sample_key,    // a key, or the object ends
        sample_value,  // a text, number, true, false or null
        end,           // the payload ends
    };

    bool expect(bool expected, At next) {
        at_ = next;
        return expected;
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

    std::array<std::string_view, 6> keys_;
    std::array<Value*, 6> values_;
    AoaChunk& chunk_;
    At at_ = At::member_key;
    std::size_t field_ = 0;
    std::size_t sample_count_ = 0;
    std::array<std::string_view, max_sample_members> sample_keys_;
    std::size_t sample_keys_count_ = 0;
    std::string samples_;
};

}  // namespace

std::optional<AoaChunk> read_aoa_chunk(std::string_view text, std::string_view handle_key, JsonReadScratch& scratch) {
    AoaChunk chunk;
    ChunkPayload payload(handle_key, chunk);
    std::optional<Value> identifier = raw_result_envelope::read_raw_result(text, payload, scratch);
    if (!identifier) return std::nullopt;
    chunk.identifier = std::move(*identifier);
    return chunk;
}

}  // namespace webproxy
