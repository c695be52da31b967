#pragma once
// The WebSocket protocol's rules about frames, in one place: the opcodes, the
// close codes the proxy uses, which close codes a peer may send, and the form
// of a frame header, written and read. The back-end link's frame reader and
// its own frames (pongs, the close), the front-end write-behind stream, and
// the tests, fuzz target and benchmarks that make or parse frames all use
// these.

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace webproxy {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Opcodes 0x8 to 0xF are control frames.
constexpr bool is_control(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t none = 1005;  // a close frame without a code says this
inline constexpr std::uint16_t inconsistent_data = 1007;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

// A code a peer may send in a close frame: the defined ones (1004 to 1006
// never travel) and 3000 to 4999 (registered and private ones).
constexpr bool is_valid_close_code(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// A close frame's payload: the code, high byte first, or nothing for close_code::none.
inline std::string close_payload(std::uint16_t code) {
    if (code == close_code::none) return {};
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Bytes from the system's strong random source, as a masking key and the
// opening handshake's key must be: nobody may foresee them.
inline void fill_random(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No getrandom: the standard library's device reads the same source.
            std::random_device device;
            for (; size > 0; --size) *bytes++ = static_cast<unsigned char>(device());
        }
    }
}

using MaskingKey = std::array<char, 4>;

// A fresh key for each frame a client sends.
inline MaskingKey new_masking_key() {
    MaskingKey key;
    fill_random(key.data(), key.size());
    return key;
}

// XORs data with the key, as a masked frame's payload is sent and read.
inline void apply_mask(char* data, std::size_t size, const MaskingKey& key) {
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

// The bytes of a frame header: at most 2, 8 for the longest length, 4 for a masking key.
struct HeaderBytes {
    std::array<char, 14> bytes{};
    std::size_t size = 0;

    std::string_view view() const { return {bytes.data(), size}; }
};

// A frame header: the FIN bit and opcode, the payload's size in its shortest
// form, then the masking key if one is given (a client masks every frame).
constexpr HeaderBytes encode_frame_header(Opcode opcode, std::uint64_t payload_size, bool fin = true,
                                          const std::optional<MaskingKey>& key = std::nullopt) {
    HeaderBytes header;
    header.bytes[0] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    const char mask_bit = key ? static_cast<char>(0x80) : 0;
    std::size_t length_bytes = 0;
    if (payload_size < 126) {
        header.bytes[1] = static_cast<char>(mask_bit | static_cast<char>(payload_size));
    } else if (payload_size <= 0xFFFF) {
        header.bytes[1] = static_cast<char>(mask_bit | 126);
        length_bytes = 2;
    } else {
        header.bytes[1] = static_cast<char>(mask_bit | 127);
        length_bytes = 8;
    }
    for (std::size_t i = 0; i < length_bytes; ++i)
        header.bytes[2 + i] = static_cast<char>((payload_size >> (8 * (length_bytes - 1 - i))) & 0xFF);
    header.size = 2 + length_bytes;
    if (key) {
        for (std::size_t i = 0; i < 4; ++i) header.bytes[header.size + i] = (*key)[i];
        header.size += 4;
    }
    return header;
}

// A whole final frame, masked when a key is given.
inline std::string make_frame(Opcode opcode, std::string_view payload,
                              const std::optional<MaskingKey>& key = std::nullopt) {
    std::string frame(encode_frame_header(opcode, payload.size(), true, key).view());
    const std::size_t header_size = frame.size();
    frame += payload;
    if (key) apply_mask(frame.data() + header_size, payload.size(), *key);
    return frame;
}

// A frame header as read, before any rule is applied to it.
struct FrameHeader {
    bool fin = false;
    std::uint8_t reserved_bits = 0;  // RSV1 to RSV3, as the low three bits
    Opcode opcode = Opcode::continuation;
    bool masked = false;
    std::uint8_t length_code = 0;  // the 7-bit length: the length itself, or 126 / 127 for a longer form
    std::uint64_t length = 0;      // the payload's length
    std::size_t size = 0;          // of the header itself
    MaskingKey key{};
};

// The header at the front of bytes, once they hold all of it (its longer
// length and its masking key included); nothing before.
constexpr std::optional<FrameHeader> decode_frame_header(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    FrameHeader header;
    header.fin = (first & 0x80) != 0;
    header.reserved_bits = static_cast<std::uint8_t>((first >> 4) & 0x7);
    header.opcode = static_cast<Opcode>(first & 0x0F);
    header.masked = (second & 0x80) != 0;
    header.length_code = static_cast<std::uint8_t>(second & 0x7F);
    const std::size_t length_bytes = header.length_code == 126 ? 2 : header.length_code == 127 ? 8 : 0;
    header.size = 2 + length_bytes + (header.masked ? 4 : 0);
    if (bytes.size() < header.size) return std::nullopt;
    header.length = length_bytes == 0 ? header.length_code : 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
        header.length = (header.length << 8) | static_cast<unsigned char>(bytes[2 + i]);
    if (header.masked)
        for (std::size_t i = 0; i < 4; ++i) header.key[i] = bytes[2 + length_bytes + i];
    return header;
}

// The length in its shortest form, and never with the top bit of the
// 64-bit form set.
constexpr bool has_shortest_length(const FrameHeader& header) {
    if (header.length_code == 126) return header.length >= 126;
    if (header.length_code == 127) return header.length > 0xFFFF && (header.length >> 63) == 0;
    return true;
}

}  // namespace webproxy
