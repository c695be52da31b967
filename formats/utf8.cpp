#include "formats/utf8.hpp"

#include <simdjson.h>

#include <algorithm>

namespace webproxy {

namespace {

// The length of the character that lead begins; 0 when it begins none.
std::size_t character_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether bytes, shorter than the character their first byte begins, can
// still become a valid character: the first continuation byte's range rules
// out overlong forms, surrogates and code points above U+10FFFF.
bool can_begin_character(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (character_length(lead) <= bytes.size()) return false;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        unsigned char low = 0x80, high = 0xBF;
        if (i == 1 && lead == 0xE0) low = 0xA0;
        if (i == 1 && lead == 0xED) high = 0x9F;
        if (i == 1 && lead == 0xF0) low = 0x90;
        if (i == 1 && lead == 0xF4) high = 0x8F;
        if (byte < low || byte > high) return false;
    }
    return true;
}

// Where the character cut at the end of bytes begins; bytes.size() when the
// last character is whole (or is no character at all: then the whole check
// fails on it).
std::size_t start_of_cut_character(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
        const std::size_t length = character_length(byte);
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

}  // namespace

std::size_t character_at(std::string_view text, std::size_t at) {
    const std::size_t length = character_length(static_cast<unsigned char>(text[at]));
    return length > 1 && at + length <= text.size() && is_valid_utf8(text.substr(at, length)) ? length : 1;
}

// simdjson's validator reads 32 or 64 bytes at a time, whatever the text
// holds: some ten times faster than byte by byte where the text is not all
// ASCII, three times where it is.
bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

bool Utf8Stream::add(std::string_view piece) {
    if (cut_size_ > 0 && !complete_cut_character(piece)) return false;
    if (cut_size_ > 0) return true;  // the piece ended inside the same character
    const std::size_t cut = start_of_cut_character(piece);
    if (!is_valid_utf8(piece.substr(0, cut))) return false;
    cut_size_ = piece.size() - cut;
    piece.substr(cut).copy(cut_.data(), cut_size_);
    return cut_size_ == 0 || can_begin_character({cut_.data(), cut_size_});
}

// Adds the front of piece to the character cut at the end of the last one.
bool Utf8Stream::complete_cut_character(std::string_view& piece) {
    const std::size_t length = character_length(static_cast<unsigned char>(cut_[0]));
    const std::size_t taken = std::min(length - cut_size_, piece.size());
    piece.substr(0, taken).copy(cut_.data() + cut_size_, taken);
    piece.remove_prefix(taken);
    cut_size_ += taken;
    const std::string_view character(cut_.data(), cut_size_);
    if (cut_size_ < length) return can_begin_character(character);
    cut_size_ = 0;
    return is_valid_utf8(character);
}

}  // namespace webproxy
