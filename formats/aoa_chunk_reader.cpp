#include "formats/aoa_chunk_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "formats/json_writer.hpp"
#include "formats/raw_result_envelope.hpp"

namespace webproxy {

namespace {

namespace od = simdjson::ondemand;
using raw_result_envelope::read_number;
using raw_result_envelope::read_text;
using raw_result_envelope::same_key;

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

    bool operator()(od::value v) {
        const auto read = [&](std::size_t at, std::string_view key, od::value value) {
            if (at < keys_.size()) return same_key(key, keys_[at]) && read_number(value, *values_[at]);
            return at == keys_.size() && same_key(key, "samples") && read_samples(value);
        };
        return raw_result_envelope::read_members(v, read) == keys_.size() + 1;
    }

private:
    bool read_samples(od::value v) {
        od::array samples;
        if (v.get_array().get(samples)) return false;
        // As the packet text builder of parse_json lays it out.
        std::string text = "[";
        std::size_t count = 0;
        for (auto element : samples) {
            od::value sample;
            if (std::move(element).get(sample) || ++count > max_samples) return false;
            if (count > 1) text += packet_separator;
            text += '{';
            if (!read_sample(sample, text)) return false;
            text += '}';
        }
        text += ']';
        chunk_.samples = Value::written(std::move(text));
        return true;
    }

    // An object of at most max_sample_members distinct members.
    static bool read_sample(od::value v, std::string& text) {
        std::array<std::string_view, max_sample_members> keys;
        const auto read = [&](std::size_t at, std::string_view key, od::value value) {
            if (at == max_sample_members) return false;
            for (std::size_t i = 0; i < at; ++i)
                if (same_key(keys[i], key)) return false;  // a duplicate replaces the earlier member where it stands
            keys[at] = key;
            if (at > 0) text += packet_separator;
            append_name(text, key);
            return append_sample_value(value, text);
        };
        return raw_result_envelope::read_members(v, read).has_value();
    }

    // A text, number, true, false or null.
    static bool append_sample_value(od::value v, std::string& text) {
        od::json_type type;
        if (v.type().get(type)) return false;
        switch (type) {
        case od::json_type::number: return raw_result_envelope::append_number_text(v, text);
        case od::json_type::string: {
            std::string_view s;
            if (!read_text(v, s)) return false;
            append_json_string(text, s);
            return true;
        }
        case od::json_type::boolean: {
            bool b = false;
            if (v.get_bool().get(b)) return false;
            append_packet_text(text, Value(b));
            return true;
        }
        case od::json_type::null: {
            bool null = false;
            if (v.is_null().get(null) || !null) return false;
            append_packet_text(text, Value());
            return true;
        }
        default: return false;
        }
    }

    std::array<std::string_view, 6> keys_;
    std::array<Value*, 6> values_;
    AoaChunk& chunk_;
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
