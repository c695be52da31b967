#pragma once
// Reads one JSON document into a Value. Integers and reals are told apart by
// the written form (no '.', 'e' or 'E' means integer); integers that fit in 64
// bits are kept exactly, larger ones as their exact decimal text (BigInteger).
// NaN, Infinity and -Infinity are read as reals, no other words. A later
// duplicate member replaces the earlier one where it stands; members keep the
// order in which they were read.

#include <cstddef>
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

}  // namespace webproxy
