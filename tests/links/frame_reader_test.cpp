/*
 * Feeds hand-built WebSocket frames to a FrameReader and checks the events that come out. One path
 * joins many frames into a byte string, cuts it into pieces and compares the events, turned into
 * strings, with an expected list. The other gives a fresh reader one faulty input and checks the
 * close code, the error and that nothing more is read afterwards. In both, the reader advances the
 * caller's view past what it consumed, so the caller keeps the rest.
 */
#include "links/frame_reader.hpp"
#include "tests/support/server_frames.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <string>
#include <vector>

namespace webproxy {
namespace {

using websocket_error = boost::beast::websocket::error;

using test::server_frame;
const auto frame = server_frame;

// The events as "kind:payload" (close: "close:<code>:<reason>"; fault: "fault:<code>").
std::string describe(const FrameEvent& event) {
    switch (event.kind) {
    case FrameEvent::Kind::text: return "text:" + event.payload;
    // The payload is left out, so comparing these strings shows that a binary event came, not what
    // it carried.
    case FrameEvent::Kind::binary: return "binary";
    case FrameEvent::Kind::ping: return "ping:" + event.payload;
    case FrameEvent::Kind::pong: return "pong:" + event.payload;
    case FrameEvent::Kind::close: return "close:" + std::to_string(event.code) + ":" + event.payload;
    case FrameEvent::Kind::fault: return "fault:" + std::to_string(event.code);
    }
    return "?";
}

// Feeds bytes in pieces of the given size, keeping what the reader leaves,
// as the back-end link does with its read-ahead block.
std::vector<std::string> read_in_pieces(const std::string& bytes, std::size_t piece, std::size_t max_size = 1 << 20) {
    FrameReader reader(max_size);
    std::vector<std::string> events;
    // Holds the start of a frame whose end has not arrived. The piece size must not be zero, or
    // the loop below would never advance.
    std::string kept;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        kept += bytes.substr(at, piece);
        std::string_view unread = kept;
        while (auto event = reader.next(unread)) events.push_back(describe(*event));
        // The view points into kept, so the remainder is copied to a new string before kept is
        // replaced.
        kept = std::string(unread);
    }
    return events;
}

TEST(FrameReader, MessagesAndControlFramesWhateverTheCuts) {
    // Above 65535, so this frame needs the 64-bit length form; the 300 bytes of middle exceed 125
    // and need the 16-bit one.
    const std::string long_text(70000, 'l');
    const std::string middle(300, 'm');
    std::string bytes = frame(0x81, "") + frame(0x81, "h\xC3\xA9llo") + frame(0x82, "\x01\xFF");
    // The ping sits between fragments of one text, so its event is expected before that text's.
    bytes += frame(0x01, "frag") + frame(0x89, "are you there") + frame(0x00, middle) + frame(0x00, "\xE2\x82");
    bytes += frame(0x80, "\xAC");  // a character cut between frames
    // The close payload starts with its code in network order: 0x03E8 is 1000. Nothing is expected
    // for the text that follows the close.
    bytes += frame(0x81, long_text) + frame(0x8A, "") + frame(0x88, std::string("\x03\xE8", 2) + "bye");
    bytes += frame(0x81, "after the close");
    const std::vector<std::string> expected = {"text:",
                                               "text:h\xC3\xA9llo",
                                               "binary",
                                               "ping:are you there",
                                               "text:frag" + middle + "\xE2\x82\xAC",
                                               "text:" + long_text,
                                               "pong:",
                                               "close:1000:bye"};
    // Single bytes cut inside every header and character; the last size delivers everything at
    // once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                    bytes.size()})
        EXPECT_EQ(read_in_pieces(bytes, piece), expected) << "pieces of " << piece;
}

struct Fault {
    const char* name;
    std::string bytes;
    std::uint16_t code;
    websocket_error error;
};

// Lets GoogleTest show a failing case by name.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class FrameReaderFault : public ::testing::TestWithParam<Fault> {};

// A fault ends the reading: the code the link closes with and what it reports.
TEST_P(FrameReaderFault, IsReportedWithItsCloseCode) {
    const Fault& fault = GetParam();
    // With a limit of 100, a text of 101 bytes is too big, and so are fragments of 60 and 41.
    FrameReader reader(100);
    std::string_view bytes = fault.bytes;
    std::optional<FrameEvent> event;
    while (!event && !bytes.empty()) {
        event = reader.next(bytes);
        if (event && event->kind == FrameEvent::Kind::text) event.reset();  // a good message before the fault
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, FrameEvent::Kind::fault);
    EXPECT_EQ(event->code, fault.code);
    EXPECT_EQ(event->error, fault.error);
    // A valid frame, so getting no event shows that the fault itself stopped the reader.
    const std::string more = frame(0x81, "more");
    std::string_view after = more;
    EXPECT_FALSE(reader.next(after));
}

// 0x7E announces a 16-bit length, but 0x007D is 125, which fits the 7-bit form. The explicit sizes
// here keep the zero bytes in the strings.
const std::string too_long_length_16 = std::string("\x81\x7E\x00\x7D", 4) + std::string(125, 'x');
// 65535 still fits 16 bits. No payload follows, so the header alone must give the fault.
const std::string too_long_length_64 = std::string("\x81\x7F\x00\x00\x00\x00\x00\x00\xFF\xFF", 10);
const std::string top_bit_length = std::string("\x81\x7F\x80\x00\x00\x00\x00\x01\x00\x00", 10);

// The close code 0x03ED is 1005, which must not be sent in a frame. The ping of 126 bytes is one
// over the control frame limit and also over the reader's 100, yet 1002 is expected, not 1009.
INSTANTIATE_TEST_SUITE_P(
    Faults, FrameReaderFault,
    ::testing::Values(
        Fault{"reserved_bits", frame(0xC1, "x"), 1002, websocket_error::bad_reserved_bits},
        Fault{"masked", std::string("\x81\x81\x00\x00\x00\x00x", 7), 1002, websocket_error::bad_masked_frame},
        Fault{"length_not_shortest_16", too_long_length_16, 1002, websocket_error::bad_size},
        Fault{"length_not_shortest_64", too_long_length_64, 1002, websocket_error::bad_size},
        Fault{"length_top_bit", top_bit_length, 1002, websocket_error::bad_size},
        Fault{"unknown_opcode", frame(0x83, "x"), 1002, websocket_error::bad_opcode},
        Fault{"fragmented_ping", frame(0x09, "x"), 1002, websocket_error::bad_control_fragment},
        Fault{"long_ping", frame(0x89, std::string(126, 'p')), 1002, websocket_error::bad_control_size},
        Fault{"continuation_first", frame(0x80, "x"), 1002, websocket_error::bad_continuation},
        Fault{"new_message_inside_one", frame(0x01, "a") + frame(0x81, "b"), 1002, websocket_error::bad_data_frame},
        Fault{"close_of_one_byte", frame(0x88, "\x03"), 1002, websocket_error::bad_close_size},
        Fault{"close_code_not_sendable", frame(0x88, "\x03\xED"), 1002, websocket_error::bad_close_code},
        Fault{"close_reason_not_utf8", frame(0x88, "\x03\xE8\xC3\x28"), 1007, websocket_error::bad_close_payload},
        Fault{"text_not_utf8", frame(0x81, "ok") + frame(0x81, "\xC3\x28"), 1007, websocket_error::bad_frame_payload},
        Fault{"text_ends_inside_a_character", frame(0x81, "\xE2\x82"), 1007, websocket_error::bad_frame_payload},
        Fault{"message_too_big", frame(0x81, std::string(101, 'x')), 1009, websocket_error::message_too_big},
        Fault{"fragments_too_big", frame(0x01, std::string(60, 'x')) + frame(0x80, std::string(41, 'x')), 1009,
              websocket_error::message_too_big}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, ACloseWithoutACodeSaysSo) {
    // An empty close payload is reported as 1005, the same number that is a fault when a peer
    // sends it.
    EXPECT_EQ(read_in_pieces(frame(0x88, ""), 1), std::vector<std::string>{"close:1005:"});
}

}  // namespace
}  // namespace webproxy
