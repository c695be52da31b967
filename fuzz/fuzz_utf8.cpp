// The UTF-8 check (simdjson's validator) against a reading byte by byte of
// the rules of well-formed UTF-8: both must take and refuse the same texts.
// The same text given in pieces to the stream check must end alike, and a
// piece may be refused only once the text so far cannot begin valid UTF-8.
//
// Input: the first byte sets the pieces' size (1 to 256), the rest is the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/utf8.hpp"

namespace {

// Shortest forms only, no surrogates, nothing above U+10FFFF: the first
// continuation byte's range rules out the rest.
bool well_formed(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        int follow = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end - p < follow || *p < low || *p > high) return false;
        for (int i = 1; i < follow; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += follow;
    }
    return true;
}

// Whether some bytes appended to text could make it well-formed.
bool can_be_completed(std::string_view text) {
    static constexpr std::string_view tails[] = {"", "\x80", "\x80\x80", "\x80\x80\x80", "\xA0\x80", "\x90\x80\x80"};
    for (const std::string_view tail : tails) {
        std::string whole(text);
        whole += tail;
        if (well_formed(whole)) return true;
    }
    return false;
}

[[noreturn]] void differ(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s, for %zu bytes:", what, text.size());
    for (const char c : text) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece_size = std::size_t{data[0]} + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool expected = well_formed(text);
    if (webproxy::is_valid_utf8(text) != expected) differ("the check differs from the rules", text);

    webproxy::Utf8Stream stream;
    std::size_t at = 0;
    for (; at < text.size(); at += piece_size) {
        if (stream.add(text.substr(at, piece_size))) continue;
        // Refused: rightly only if nothing can follow the text so far and make it valid.
        if (can_be_completed(text.substr(0, std::min(at + piece_size, text.size()))))
            differ("the stream check refused a text that can still become valid", text);
        if (expected) differ("the stream check refused a valid text", text);
        return 0;
    }
    if (stream.at_character_end() != expected) differ("the stream check ends unlike the check", text);
    if (!expected && !can_be_completed(text)) differ("the stream check let through what cannot become valid", text);
    return 0;
}
