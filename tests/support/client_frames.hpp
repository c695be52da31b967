#pragma once
// The bytes of WebSocket frames as a client sends them, for tests that write
// raw frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/websocket_frame.hpp"

namespace webproxy::test {

// One client frame (masked, with a zero key, so the payload reads as it
// stands). announced_size, when given, is the length the header claims.
inline std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                                std::optional<std::uint64_t> announced_size = std::nullopt) {
    // A zero masking key leaves the payload as it stands.
    const HeaderBytes header =
        encode_frame_header(static_cast<Opcode>(opcode), announced_size.value_or(payload.size()), fin, MaskingKey{});
    return std::string(header.view()) + std::string(payload);
}

}  // namespace webproxy::test
