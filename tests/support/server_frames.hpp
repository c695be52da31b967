#pragma once
// The bytes of WebSocket frames as a server sends them (unmasked), for
// tests and benchmarks that write or expect raw frames.

#include <string>
#include <string_view>

#include "links/websocket_frame.hpp"

namespace webproxy::test {

// One frame: its first byte (FIN bit, reserved bits and opcode) as given,
// then the payload's length in its shortest form, then the payload.
inline std::string server_frame(unsigned char first, std::string_view payload) {
    HeaderBytes header = encode_frame_header(static_cast<Opcode>(first & 0x0F), payload.size(), (first & 0x80) != 0);
    header.bytes[0] = static_cast<char>(first);  // reserved bits too, as given
    return std::string(header.view()) + std::string(payload);
}

// A final text frame.
inline std::string text_frame(std::string_view text) { return make_frame(Opcode::text, text); }

}  // namespace webproxy::test
