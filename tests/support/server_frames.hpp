#pragma once
// The bytes of WebSocket frames as a server sends them (unmasked), for
// tests and benchmarks that write or expect raw frames.

#include <string>
#include <string_view>

namespace webproxy::test {

// One frame: its first byte (FIN bit and opcode) as given, then the payload's
// length in its shortest form, then the payload.
inline std::string server_frame(unsigned char first, std::string_view payload) {
    std::string bytes(1, static_cast<char>(first));
    if (payload.size() < 126) {
        bytes += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        bytes += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xFF);
    } else {
        bytes += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    bytes += payload;
    return bytes;
}

// A final text frame.
inline std::string text_frame(std::string_view text) { return server_frame(0x81, text); }

}  // namespace webproxy::test
