#pragma once
// What the readers of JSON texts share around RapidJSON's tokenizer: the
// stream that reads a writable copy of the text in place, the tokenizer's
// flags, and the checks of what the tokenizer leaves to its handler. Only for
// the sources of formats/, which see RapidJSON.

#include <rapidjson/reader.h>

#include <cstddef>
#include <string_view>

namespace webproxy::json_tokenizer {

// A RapidJSON stream over a private, writable copy of the text, read in
// place: strings are unescaped where they stand and numbers are handed over
// as the characters they are written with, without copying. The text need
// not end with a NUL byte.
class InPlaceStream {
public:
    using Ch = char;
    InPlaceStream(char* begin, std::size_t size) : begin_(begin), cur_(begin), end_(begin + size), dst_(nullptr) {}
    Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
    Ch Take() { return cur_ != end_ ? *cur_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
    // Writing goes behind reading, over characters already read.
    Ch* PutBegin() { return dst_ = cur_; }
    // At the end of the text Take() gives NUL without moving on, so the
    // writing may catch up with the end (an unterminated string that ends in
    // a cut multi-byte character): nothing is written past it.
    void Put(Ch c) {
        if (dst_ != end_) *dst_++ = c;
    }
    void Flush() {}
    std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }

    void skip_whitespace() {
        while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
    }

private:
    char* begin_;
    char* cur_;
    char* end_;
    char* dst_;
};

// Found by argument-dependent lookup ahead of the reader's generic version.
inline void SkipWhitespace(InPlaceStream& is) { is.skip_whitespace(); }

// Read in place, NaN and Infinity accepted, numbers handed over as their
// text, the encoding checked.
inline constexpr unsigned parse_flags = rapidjson::kParseInsituFlag | rapidjson::kParseNanAndInfFlag |
                                        rapidjson::kParseNumbersAsStringsFlag |
                                        rapidjson::kParseValidateEncodingFlag;

// The tokenizer checks the encoding of the text and pairs a high surrogate
// escape with a low one, but turns a lone low surrogate escape into the
// bytes ED B0..BF xx, which are not UTF-8: the readers refuse those.
inline bool has_lone_surrogate(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
    return false;
}

}  // namespace webproxy::json_tokenizer

// The stream is a few pointers: let the reader keep a local copy of it.
template <>
struct rapidjson::StreamTraits<webproxy::json_tokenizer::InPlaceStream> {
    enum { copyOptimization = 1 };
};
