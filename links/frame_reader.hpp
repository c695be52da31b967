#pragma once
// Reads the WebSocket frames that a server sends (unmasked, no extensions)
// from a stream of bytes, and says what they mean: a whole text or binary
// message, a ping, a pong, a close, or a fault of the protocol.
//
// The back-end link reads its frames with this rather than through the
// WebSocket stream, which completes every frame, and every read of one,
// through the event loop: here a block of bytes read from the socket yields
// all the messages it holds in one go, each copied once, from the block into
// its own text.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webproxy {

struct FrameEvent {
    enum class Kind { text, binary, ping, pong, close, fault };

    Kind kind = Kind::text;
    std::string payload;     // a message, or a control frame's payload (a close's after its code)
    std::uint16_t code = 0;  // close: the peer's code (1005 when it gave none); fault: the code to close with
    boost::system::error_code error;  // fault: what was wrong
};

class FrameReader {
public:
    explicit FrameReader(std::size_t max_message_size) : max_message_size_(max_message_size) {}

    // Reads from the front of bytes, removing what it has used, until it has
    // something to tell; nothing while bytes end inside a frame header or a
    // control frame (they stay in bytes: pass them again with what follows).
    // After a close or a fault the reader reads nothing more.
    std::optional<FrameEvent> next(std::string_view& bytes);

private:
    struct Header {
        bool final = false;
        std::uint8_t opcode = 0;
        std::uint64_t length = 0;
        std::size_t size = 0;  // of the header itself
    };

    std::optional<Header> read_header(std::string_view bytes, std::optional<FrameEvent>& fault) const;
    std::optional<FrameEvent> start_frame(const Header& header, std::string_view& bytes);
    std::size_t room_for(const Header& header) const;
    std::optional<FrameEvent> control_frame(const Header& header, std::string_view payload);
    std::optional<FrameEvent> finish_message();
    std::optional<FrameEvent> fail(boost::system::error_code error, std::uint16_t code);

    std::size_t max_message_size_;
    std::size_t expected_size_ = 0;  // the last text's: room for a fragmented one
    bool ended_ = false;

    // The data message under way: its kind, its bytes so far, and the part
    // of its current frame still to come.
    bool in_message_ = false;
    bool binary_ = false;
    bool final_frame_ = false;
    std::string message_;
    std::uint64_t frame_left_ = 0;
    std::size_t message_size_ = 0;  // binary messages are counted, not kept
};

}  // namespace webproxy
