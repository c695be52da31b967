#include "links/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace webproxy {

namespace {

constexpr std::uint64_t ascii_mask = 0x8080808080808080u;  // the top bit of each byte

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII 32 and then eight bytes at a time: most texts are nothing else.
        for (std::uint64_t words[4]; end - p >= 32; p += 32) {
            std::memcpy(words, p, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & ascii_mask) != 0) break;
        }
        for (std::uint64_t word; end - p >= 8; p += 8) {
            std::memcpy(&word, p, 8);
            if ((word & ascii_mask) != 0) break;
        }
        if (p == end) break;
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        int follow;
        // The first continuation byte's range rules out overlong forms,
        // surrogates and code points above U+10FFFF.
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
        if (end - p < follow) return false;
        if (*p < low || *p > high) return false;
        for (int i = 1; i < follow; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += follow;
    }
    return true;
}

}  // namespace webproxy
