#pragma once
// Reads one JSON document into a Value. Integers and reals are told apart by
// the written form (no '.', 'e' or 'E' means integer); integers that fit in 64
// bits are kept exactly, larger ones as their exact decimal text (BigInteger).
// NaN, Infinity and -Infinity are read as reals, no other words. A later
// duplicate member replaces the earlier one where it stands; members keep the
// order in which they were read.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "formats/json_read_scratch.hpp"
#include "formats/json_value.hpp"

namespace webproxy {

// The text is not exactly one JSON document.
class JsonParseError : public JsonError {
public:
    JsonParseError(const std::string& what, std::size_t offset) : JsonError(what), offset_(offset) {}
    // Byte offset in the text where reading stopped.
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

// What the values of one document may take in memory: six times the size of
// its text, and 16 MiB whatever its size. A document whose values would take
// more (deep nesting, a great many tiny values) is refused like one that is
// not JSON, before it takes more. Ordinary documents take two to five times
// their text.
inline constexpr std::size_t value_bytes_per_text_byte = 6;
inline constexpr std::size_t min_value_bytes_limit = std::size_t{16} << 20;
constexpr std::size_t value_bytes_limit(std::size_t text_size) {
    return std::max(value_bytes_per_text_byte * text_size, min_value_bytes_limit);
}

// The scratch keeps what serves the next reading (the working copy of the
// text); the forms without one make their own.
Value parse_json(std::string_view text, JsonReadScratch& scratch);
Value parse_json(std::string_view text);

// The same document, except that each array or object reached from the
// top-level object through the member names of written_path, in order, is
// kept as its packet text (Value::written) instead of being built: for values
// that are only written out again. Errors are those of parse_json. An empty
// path keeps the whole document written when it is an array or object.
Value parse_json(std::string_view text, std::span<const std::string_view> written_path, JsonReadScratch& scratch);
Value parse_json(std::string_view text, std::span<const std::string_view> written_path);

}  // namespace webproxy
