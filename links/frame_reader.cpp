#include "links/frame_reader.hpp"

#include <algorithm>
#include <boost/beast/websocket/error.hpp>

#include "links/utf8.hpp"

namespace webproxy {

namespace {

using websocket_error = boost::beast::websocket::error;

// Close codes.
constexpr std::uint16_t protocol_error = 1002;
constexpr std::uint16_t no_code_given = 1005;
constexpr std::uint16_t inconsistent_data = 1007;
constexpr std::uint16_t message_too_big = 1009;

enum Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

FrameEvent event(FrameEvent::Kind kind, std::string payload = {}) {
    FrameEvent made;
    made.kind = kind;
    made.payload = std::move(payload);
    return made;
}

FrameEvent fault_event(boost::system::error_code error, std::uint16_t code) {
    FrameEvent made = event(FrameEvent::Kind::fault);
    made.code = code;
    made.error = error;
    return made;
}

// A code a peer may send in a close frame.
bool is_valid_close_code(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::optional<FrameEvent> FrameReader::next(std::string_view& bytes) {
    while (!ended_) {
        if (frame_left_ > 0) {  // inside a data frame's payload
            if (bytes.empty()) return std::nullopt;
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, bytes.size()));
            if (!binary_) message_.append(bytes.data(), size);
            bytes.remove_prefix(size);
            frame_left_ -= size;
            if (frame_left_ > 0) return std::nullopt;
            if (final_frame_) return finish_message();
            continue;
        }
        std::optional<FrameEvent> fault;
        const auto header = read_header(bytes, fault);
        if (fault) {
            ended_ = true;
            return fault;
        }
        if (!header) return std::nullopt;
        const std::size_t unread = bytes.size();
        if (auto event = start_frame(*header, bytes)) return event;
        if (bytes.size() == unread) return std::nullopt;  // a control frame, not whole yet
    }
    return std::nullopt;
}

std::optional<FrameReader::Header> FrameReader::read_header(std::string_view bytes,
                                                            std::optional<FrameEvent>& fault) const {
    if (bytes.size() < 2) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    Header header{(first & 0x80) != 0, static_cast<std::uint8_t>(first & 0x0F), second & 0x7Fu, 2};
    if ((first & 0x70) != 0) {
        fault = fault_event(websocket_error::bad_reserved_bits, protocol_error);
        return std::nullopt;
    }
    if ((second & 0x80) != 0) {  // a server's frames are never masked
        fault = fault_event(websocket_error::bad_masked_frame, protocol_error);
        return std::nullopt;
    }
    const std::size_t length_bytes = header.length == 126 ? 2 : header.length == 127 ? 8 : 0;
    if (bytes.size() < 2 + length_bytes) return std::nullopt;
    if (length_bytes > 0) {
        header.length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i)
            header.length = (header.length << 8) | static_cast<unsigned char>(bytes[2 + i]);
        header.size += length_bytes;
        // The shortest form only, and no length with its top bit set.
        const bool canonical = length_bytes == 2 ? header.length >= 126
                                                 : header.length > 0xFFFF && (header.length >> 63) == 0;
        if (!canonical) {
            fault = fault_event(websocket_error::bad_size, protocol_error);
            return std::nullopt;
        }
    }
    return header;
}

std::optional<FrameEvent> FrameReader::start_frame(const Header& header, std::string_view& bytes) {
    switch (header.opcode) {
    case close:
    case ping:
    case pong: {
        if (!header.final) return fail(websocket_error::bad_control_fragment, protocol_error);
        if (header.length > 125) return fail(websocket_error::bad_control_size, protocol_error);
        if (bytes.size() < header.size + header.length) return std::nullopt;  // whole, or not yet
        const std::string_view payload = bytes.substr(header.size, static_cast<std::size_t>(header.length));
        bytes.remove_prefix(header.size + payload.size());
        return control_frame(header, payload);
    }
    case continuation:
        if (!in_message_) return fail(websocket_error::bad_continuation, protocol_error);
        break;
    case text:
    case binary:
        if (in_message_) return fail(websocket_error::bad_data_frame, protocol_error);
        in_message_ = true;
        binary_ = header.opcode == binary;
        message_.clear();
        message_size_ = 0;
        break;
    default:
        return fail(websocket_error::bad_opcode, protocol_error);
    }
    bytes.remove_prefix(header.size);
    if (header.length > max_message_size_ - message_size_)
        return fail(websocket_error::message_too_big, message_too_big);
    message_size_ += static_cast<std::size_t>(header.length);
    if (!binary_ && message_size_ > message_.capacity()) message_.reserve(room_for(header));
    frame_left_ = header.length;
    final_frame_ = header.final;
    if (frame_left_ == 0 && final_frame_) return finish_message();
    return std::nullopt;
}

// A message in one frame is read into a text of its size; one in several
// frames into room for one like the last, doubled whenever it runs out (not
// grown frame by frame, which would copy it over and over).
std::size_t FrameReader::room_for(const Header& header) const {
    if (header.final && message_.empty()) return message_size_;
    return std::max({message_size_, expected_size_, 2 * message_.capacity()});
}

std::optional<FrameEvent> FrameReader::control_frame(const Header& header, std::string_view payload) {
    if (header.opcode == ping) return event(FrameEvent::Kind::ping, std::string(payload));
    if (header.opcode == pong) return event(FrameEvent::Kind::pong, std::string(payload));
    if (payload.size() == 1) return fail(websocket_error::bad_close_size, protocol_error);
    FrameEvent close_event = event(FrameEvent::Kind::close);
    close_event.code = no_code_given;
    if (payload.size() >= 2) {
        close_event.code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                      static_cast<unsigned char>(payload[1]));
        if (!is_valid_close_code(close_event.code)) return fail(websocket_error::bad_close_code, protocol_error);
        close_event.payload = std::string(payload.substr(2));
        if (!is_valid_utf8(close_event.payload)) return fail(websocket_error::bad_close_payload, inconsistent_data);
    }
    ended_ = true;
    return close_event;
}

std::optional<FrameEvent> FrameReader::finish_message() {
    in_message_ = false;
    if (binary_) return event(FrameEvent::Kind::binary);
    if (!is_valid_utf8(message_)) return fail(websocket_error::bad_frame_payload, inconsistent_data);
    expected_size_ = message_.size();
    return event(FrameEvent::Kind::text, std::move(message_));
}

std::optional<FrameEvent> FrameReader::fail(boost::system::error_code error, std::uint16_t code) {
    ended_ = true;
    return fault_event(error, code);
}

}  // namespace webproxy
