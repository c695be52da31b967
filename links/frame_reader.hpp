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
//
// A fault is found as early as Beast's own reading finds it, in the same
// order of checks, and told with the same error: a frame's header once it
// is whole, a text's bytes as they arrive (fuzz/fuzz_frame_reader.cpp holds
// the two side by side). The frame rules themselves are in websocket_frame.hpp.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/utf8.hpp"
#include "links/websocket_frame.hpp"

namespace webproxy {

struct FrameEvent {
    enum class Kind { text, binary, ping, pong, close, fault };

    Kind kind = Kind::text;
    std::string payload;     // a message, or a control frame's payload (a close's after its code)
    std::uint16_t code = 0;  // close: the peer's code (close_code::none when it gave none); fault: the code to close with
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
    enum class State {
        between_messages,   // the next frame begins a message, or is a control frame
        between_fragments,  // the next frame continues a message, or is a control frame
        in_payload,         // inside a data frame's payload
        ended,              // after a close or a fault: nothing more is read
    };

    std::optional<FrameEvent> read_frame(const FrameHeader& header, std::string_view& bytes);
    std::optional<boost::system::error_code> broken_rule(const FrameHeader& header) const;
    std::optional<FrameEvent> start_data_frame(const FrameHeader& header);
    std::optional<FrameEvent> read_payload(std::string_view& bytes);
    std::size_t room_for(const FrameHeader& header) const;
    std::optional<FrameEvent> control_frame(const FrameHeader& header, std::string_view payload);
    std::optional<FrameEvent> finish_message();
    std::optional<FrameEvent> fail(boost::system::error_code error, std::uint16_t code);

    std::size_t max_message_size_;
    std::size_t expected_size_ = 0;  // the last text's: room for a fragmented one
    State state_ = State::between_messages;

    // The data message under way: its kind, its bytes so far (binary ones
    // are counted, not kept), and its current frame.
    bool binary_ = false;
    std::string message_;
    std::size_t message_size_ = 0;
    Utf8Stream utf8_;
    std::uint64_t frame_left_ = 0;
    bool final_frame_ = false;
};

}  // namespace webproxy
