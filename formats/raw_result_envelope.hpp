#pragma once
// The envelope of a raw result in its common form, for the typed readers of
// raw results (for the sources of formats/, which see simdjson): a top-level
// object with "identifier" (a text) and "message" (an object with
// "payload", an object), each once, in any order, and at most 16 other
// members of the two objects whose values are texts, numbers, true, false
// or null:
//
//   {"type": "RTLS_RESPONSE", "identifier": "01:AB", "message":
//    {"originator": "Nwp", "command": "...", "payload": {...}}}
//
// The text is read with simdjson's On Demand API from a padded copy, and the
// payload by a payload reader into its typed record. Anything else (a
// container among the other members, a duplicate, a value of another kind, a
// number that is not in a common form) declines the text: the general reader
// (parse_json) takes it, and gives the same values for every text that is
// taken here. simdjson checks the encoding of the whole text and the escapes
// of each text it reads (a lone surrogate escape is refused, as the general
// reader refuses it); each number is checked here, since On Demand hands it
// over as its characters.

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/json_read_scratch.hpp"
#include "formats/json_value.hpp"

namespace webproxy {

// The parser that a JsonReadScratch keeps from one text to the next.
class OndemandParser {
public:
    simdjson::ondemand::parser parser;
};

namespace raw_result_envelope {

namespace od = simdjson::ondemand;

// Equal texts, compared in place: keys are short, and a call of memcmp for
// each costs more than the comparison.
inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The value of a number written in a common form (common_number), its
// syntax checked; false for any other value.
bool read_number(od::value v, Value& out);

// Appends the packet text of a number written in a common form
// (append_common_number_text), its syntax checked; false, with nothing
// appended, for any other value.
bool append_number_text(od::value v, std::string& out);

// A text, its escapes read; false for any other value.
inline bool read_text(od::value v, std::string_view& out) { return !v.get_string().get(out); }

// The next member of an object: its key, unescaped, and its value.
inline bool next_member(simdjson::simdjson_result<od::field> member, std::string_view& key, od::value& value) {
    od::field field;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
    value = field.value();
    return true;
}

// Reads the members of an object in order: read_member(at, key, value) for
// each, at counting them from 0. How many there were, or nullopt when the
// value is not an object or read_member declines one.
template <class ReadMember>
std::optional<std::size_t> read_members(od::value v, ReadMember&& read_member) {
    od::object object;
    if (v.get_object().get(object)) return std::nullopt;
    std::size_t at = 0;
    for (auto member : object) {
        std::string_view key;
        od::value value;
        if (!next_member(std::move(member), key, value) || !read_member(at++, key, value)) return std::nullopt;
    }
    return at;
}

// The value of a member that is not read: a text, a number in a common
// form, true, false or null.
bool other_value(od::value v);

// The envelope around the payload.
template <class ReadPayload>
class Envelope {
public:
    Envelope(ReadPayload& read_payload, JsonReadScratch& scratch) : read_payload_(read_payload), scratch_(scratch) {}

    bool read(od::document& doc) {
        od::object top;
        if (doc.get_object().get(top)) return false;
        bool seen_identifier = false, seen_message = false;
        for (auto member : top) {
            std::string_view key;
            od::value value;
            if (!next_member(std::move(member), key, value)) return false;
            if (same_key(key, "identifier")) {
                std::string_view text;
                if (std::exchange(seen_identifier, true) || !read_text(value, text)) return false;
                identifier_ = scratch_.known_identifier(text);
            } else if (same_key(key, "message")) {
                if (std::exchange(seen_message, true) || !read_message(value)) return false;
            } else if (!other_member(value)) {
                return false;
            }
        }
        // Nothing may follow the top-level object.
        return seen_identifier && seen_message && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
    }

    Value take_identifier() { return std::move(identifier_); }

private:
    static constexpr std::size_t max_other_members = 16;

    bool other_member(od::value value) { return ++other_members_ <= max_other_members && other_value(value); }

    bool read_message(od::value v) {
        bool seen_payload = false;
        const auto read = [&](std::size_t, std::string_view key, od::value value) {
            if (same_key(key, "payload")) return !std::exchange(seen_payload, true) && read_payload_(value);
            return other_member(value);
        };
        return read_members(v, read) && seen_payload;
    }

    ReadPayload& read_payload_;
    JsonReadScratch& scratch_;
    std::size_t other_members_ = 0;
    Value identifier_;
};

// Iterates a copy of text in the scratch's working copy, padded with zero
// bytes as simdjson needs (it reads up to SIMDJSON_PADDING bytes past the
// text). The parser's buffers are kept for the next text unless they grew
// large.
class PaddedDocument {
public:
    PaddedDocument(std::string_view text, JsonReadScratch& scratch);
    PaddedDocument(const PaddedDocument&) = delete;
    PaddedDocument& operator=(const PaddedDocument&) = delete;
    ~PaddedDocument();
    // False when simdjson refuses the text from the start (its encoding, an
    // unclosed text, a character that must be escaped).
    bool iterate(od::document& doc);

private:
    std::string_view text_;
    JsonReadScratch& scratch_;
    JsonReadScratch::WorkingCopy copy_;
};

// Reads text with read_payload (bool(od::value) for the payload); the
// identifier (a text) when the whole text is in the common form, else nullopt.
template <class ReadPayload>
std::optional<Value> read_raw_result(std::string_view text, ReadPayload& read_payload, JsonReadScratch& scratch) {
    PaddedDocument padded(text, scratch);
    od::document doc;
    if (!padded.iterate(doc)) return std::nullopt;
    Envelope<ReadPayload> envelope(read_payload, scratch);
    if (!envelope.read(doc)) return std::nullopt;
    return envelope.take_identifier();
}

}  // namespace raw_result_envelope
}  // namespace webproxy
