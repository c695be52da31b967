// The back-end link's reading of a new connection: the opening handshake's
// answer, then the frames, from one buffer that the socket's reads fill as
// the link fills it. Whatever the answer's length and however the reads cut
// the bytes, every text after the answer comes out whole, in order, once.

#include "links/back_end_reader.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <string>
#include <vector>

#include "tests/support/server_frames.hpp"

namespace webproxy {
namespace {

namespace http = boost::beast::http;
using websocket_error = boost::beast::websocket::error;
using test::server_frame;

std::string describe(const BackEndEvent& event) {
    if (const auto* outcome = std::get_if<HandshakeOutcome>(&event))
        return outcome->error ? "refused:" + outcome->error.message() : "opened";
    const auto& frame = std::get<FrameEvent>(event);
    switch (frame.kind) {
    case FrameEvent::Kind::text: return "text:" + frame.payload;
    case FrameEvent::Kind::binary: return "binary";
    case FrameEvent::Kind::ping: return "ping:" + frame.payload;
    case FrameEvent::Kind::pong: return "pong:" + frame.payload;
    case FrameEvent::Kind::close: return "close:" + std::to_string(frame.code);
    case FrameEvent::Kind::fault: return "fault:" + frame.error.message();
    }
    return "?";
}

// The link's reading: each piece is appended to the buffer as a socket read
// appends it, then everything the buffer holds is read, and what was used
// leaves its front.
std::vector<std::string> read_as_the_link_does(BackEndReader& reader, const std::vector<std::string_view>& pieces) {
    std::vector<std::string> events;
    std::string buffer;
    for (const std::string_view piece : pieces) {
        buffer += piece;
        std::string_view unread = buffer;
        while (auto event = reader.next(unread)) events.push_back(describe(*event));
        buffer.erase(0, buffer.size() - unread.size());
    }
    return events;
}

std::string key_of(const BackEndReader& reader) {
    return std::string(reader.handshake().request()[http::field::sec_websocket_key]);
}

// A 101 answer of exactly `length` bytes (at least minimal_answer_size): the
// required fields, then one filler field, or for the shortest ones a longer
// reason phrase.
constexpr std::size_t minimal_answer_size = 107;

std::string answer_of_length(std::size_t length, const std::string& accept) {
    const std::string fields = "Upgrade:websocket\r\nConnection:upgrade\r\nSec-WebSocket-Accept:" + accept + "\r\n";
    const std::string filler_field = "X-Filler: \r\n";
    std::size_t room = length - minimal_answer_size;
    std::string filler;
    if (room > filler_field.size()) {
        filler = "X-Filler: " + std::string(room - filler_field.size(), 'f') + "\r\n";
        room = 0;
    }
    return "HTTP/1.1 101 " + std::string(room, 'S') + "\r\n" + fields + filler + "\r\n";
}

TEST(BackEndReader, TextsAfterTheAnswerComeOutWholeInOrderOnceWhateverItsLengthAndTheCuts) {
    const std::string long_text(130, 'L');  // a 16-bit length
    const std::string frames = server_frame(0x81, "one") + server_frame(0x01, "two ") +
                               server_frame(0x89, "are you there") + server_frame(0x80, "fragments") +
                               server_frame(0x81, long_text) + server_frame(0x81, "\xC3\xA9\xE2\x82\xAC") +
                               server_frame(0x88, "\x03\xE8");
    const std::vector<std::string> expected = {"opened",          "text:one",           "ping:are you there",
                                               "text:two fragments", "text:" + long_text, "text:\xC3\xA9\xE2\x82\xAC",
                                               "close:1000"};
    // Every byte its own read from shortly before the answer's end on (the
    // seam); from its very start too for every 256th length, since the
    // answer's beginning read a byte at a time costs one parser call a byte.
    enum class Cut { one_read, answer_then_frames, every_byte_of_the_seam, every_byte };
    const ClientHandshake handshake("127.0.0.1:9", "/");
    const std::string accept = websocket_accept(std::string(handshake.request()[http::field::sec_websocket_key]));
    for (std::size_t length = minimal_answer_size; length <= 5000; ++length) {
        const std::string answer = answer_of_length(length, accept);
        ASSERT_EQ(answer.size(), length);
        const std::string bytes = answer + frames;
        for (const Cut cut : {Cut::one_read, Cut::answer_then_frames, Cut::every_byte_of_the_seam, Cut::every_byte}) {
            if (cut == Cut::every_byte && length % 256 != 0 && length != minimal_answer_size) continue;
            BackEndReader reader(handshake, 1 << 20);
            std::vector<std::string_view> pieces;
            if (cut == Cut::one_read) pieces = {bytes};
            if (cut == Cut::answer_then_frames) pieces = {answer, frames};
            if (cut == Cut::every_byte_of_the_seam || cut == Cut::every_byte) {
                const std::size_t first_cut = cut == Cut::every_byte ? 1 : length - 8;
                pieces.reserve(bytes.size() - first_cut + 1);
                pieces.push_back(std::string_view(bytes).substr(0, first_cut));
                for (std::size_t at = first_cut; at < bytes.size(); ++at)
                    pieces.push_back(std::string_view(bytes).substr(at, 1));
            }
            ASSERT_EQ(read_as_the_link_does(reader, pieces), expected)
                << "answer of " << length << " bytes, cut " << static_cast<int>(cut);
        }
    }
}

struct AnswerCase {
    const char* name;
    std::string answer;  // {accept} stands for the right Sec-WebSocket-Accept value
    boost::system::error_code error;
};

void PrintTo(const AnswerCase& answer, std::ostream* out) { *out << answer.name; }

class BackEndAnswer : public ::testing::TestWithParam<AnswerCase> {};

// An answer that does not open the connection is refused with Beast's own
// error, or one of ours for what the proxy never asked for; nothing after it
// is read.
TEST_P(BackEndAnswer, IsRefusedWithItsReason) {
    BackEndReader reader(ClientHandshake("127.0.0.1:9", "/"), 1 << 20);
    std::string answer = GetParam().answer;
    for (auto at = answer.find("{accept}"); at != std::string::npos; at = answer.find("{accept}"))
        answer.replace(at, 8, websocket_accept(key_of(reader)));
    const std::string bytes = answer + server_frame(0x81, "after");
    const std::string expected = GetParam().error ? "refused:" + GetParam().error.message() : "opened";
    const auto events = read_as_the_link_does(reader, {bytes});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], expected);
    EXPECT_EQ(events.size(), GetParam().error ? 1u : 2u);
}

const std::string kUpgrade = "Upgrade: websocket\r\n";
const std::string kConnection = "Connection: Upgrade\r\n";
const std::string kAccept = "Sec-WebSocket-Accept: {accept}\r\n";
const std::string k101 = "HTTP/1.1 101 Switching Protocols\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, BackEndAnswer,
    ::testing::Values(
        AnswerCase{"accepted", k101 + kUpgrade + kConnection + kAccept + "\r\n", {}},
        AnswerCase{"accepted_with_token_lists",
                   k101 + "Upgrade: WebSocket\r\nConnection: keep-alive, upgrade\r\n" + kAccept +
                       "Sec-WebSocket-Extensions: \r\n\r\n",
                   {}},
        AnswerCase{"connection_on_two_lines",
                   k101 + kUpgrade + "Connection: keep-alive\r\n" + kConnection + kAccept + "\r\n",
                   {}},
        AnswerCase{"not_101", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", websocket_error::upgrade_declined},
        AnswerCase{"http_1_0", "HTTP/1.0 101 Switching Protocols\r\n" + kUpgrade + kConnection + kAccept + "\r\n",
                   websocket_error::bad_http_version},
        AnswerCase{"no_connection", k101 + kUpgrade + kAccept + "\r\n", websocket_error::no_connection},
        AnswerCase{"connection_without_upgrade", k101 + kUpgrade + "Connection: close\r\n" + kAccept + "\r\n",
                   websocket_error::no_connection_upgrade},
        AnswerCase{"no_upgrade", k101 + kConnection + kAccept + "\r\n", websocket_error::no_upgrade},
        AnswerCase{"upgrade_to_something_else", k101 + "Upgrade: h2c\r\n" + kConnection + kAccept + "\r\n",
                   websocket_error::no_upgrade_websocket},
        AnswerCase{"no_accept", k101 + kUpgrade + kConnection + "\r\n", websocket_error::no_sec_accept},
        AnswerCase{"wrong_accept",
                   k101 + kUpgrade + kConnection + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                   websocket_error::bad_sec_accept},
        AnswerCase{"an_extension", k101 + kUpgrade + kConnection + kAccept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
                   HandshakeError::extension_not_offered},
        AnswerCase{"a_subprotocol", k101 + kUpgrade + kConnection + kAccept + "Sec-WebSocket-Protocol: chat\r\n\r\n",
                   HandshakeError::subprotocol_not_offered},
        AnswerCase{"an_extension_on_a_second_line",
                   k101 + kUpgrade + kConnection + kAccept +
                       "Sec-WebSocket-Extensions:\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
                   HandshakeError::extension_not_offered},
        AnswerCase{"a_second_accept", k101 + kUpgrade + kConnection + kAccept + kAccept + "\r\n",
                   HandshakeError::accept_repeated},
        AnswerCase{"not_http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", http::error::bad_version}),
    [](const auto& info) { return std::string(info.param.name); });

// The request is what Beast's own client sends.
TEST(ClientHandshake, RequestsAnUpgradeWithAFreshKey) {
    const ClientHandshake first("127.0.0.1:9001", "/");
    const ClientHandshake second("127.0.0.1:9001", "/");
    const auto& request = first.request();
    EXPECT_EQ(request.method(), http::verb::get);
    EXPECT_EQ(request.target(), "/");
    EXPECT_EQ(request[http::field::host], "127.0.0.1:9001");
    EXPECT_EQ(request[http::field::upgrade], "websocket");
    EXPECT_EQ(request[http::field::connection], "upgrade");
    EXPECT_EQ(request[http::field::sec_websocket_version], "13");
    EXPECT_EQ(request[http::field::sec_websocket_key].size(), 24u);  // 16 bytes in base64
    EXPECT_NE(request[http::field::sec_websocket_key], second.request()[http::field::sec_websocket_key]);
    EXPECT_EQ(std::distance(request.begin(), request.end()), 5);
}

// The example of the protocol's own description.
TEST(ClientHandshake, AcceptValueOfAKey) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(BackEndReader, AnAnswerCutShortSaysHowFarItGot) {
    BackEndReader reader(ClientHandshake("127.0.0.1:9", "/"), 1 << 20);
    EXPECT_EQ(reader.answer_cut_short(), http::error::end_of_stream);
    EXPECT_EQ(read_as_the_link_does(reader, {"HTTP/1.1 101 Switching"}), std::vector<std::string>{});
    EXPECT_EQ(reader.answer_cut_short(), http::error::partial_message);
}

}  // namespace
}  // namespace webproxy
