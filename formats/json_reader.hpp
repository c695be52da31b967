#pragma once
// Reads one JSON document into a Value. Integers and reals are told apart by
// the written form (no '.', 'e' or 'E' means integer); integers that fit in 64
// bits are kept exactly, larger ones as their exact decimal text (BigInteger).
// NaN, Infinity and -Infinity are read as reals, no other words. A later
// duplicate member replaces the earlier one where it stands; members keep the
// order in which they were read.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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

Value parse_json(std::string_view text);

// The same document, except that each array or object reached from the
// top-level object through the member names of written_path, in order, is
// kept as its packet text (Value::written) instead of being built: for values
// that are only written out again. Errors are those of parse_json. An empty
// path keeps the whole document written when it is an array or object.
Value parse_json(std::string_view text, std::span<const std::string_view> written_path);

}  // namespace webproxy
