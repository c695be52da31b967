// The back-end link's read-ahead stream under a real WebSocket client: the
// server's bytes arrive in chunks that cut frames anywhere, several frames per
// chunk, and a frame larger than one read-ahead block; every message must come
// out whole and in order, a ping in between must be answered, and the closing
// handshake must still end the connection.

#include "links/read_ahead_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace webproxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One unmasked server frame.
std::string frame(unsigned char opcode, bool final, std::string_view payload) {
    std::string bytes(1, static_cast<char>((final ? 0x80 : 0x00) | opcode));
    if (payload.size() < 126) {
        bytes += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        bytes += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xFF);
    } else {
        bytes += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    return bytes + std::string(payload);
}

std::string numbered(std::size_t size, char seed) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return text;
}

struct Traffic {
    std::vector<std::string> messages;
    std::string bytes;  // the server's frames for them, a ping, then a close
};

Traffic make_traffic() {
    Traffic traffic;
    traffic.messages = {"", "short", numbered(5000, 1), numbered(ReadAheadStream::block_size * 2 + 123, 2),
                        numbered(70000, 3), "after the ping", "last"};
    const auto& m = traffic.messages;
    for (std::size_t i = 0; i < 3; ++i) traffic.bytes += frame(0x1, true, m[i]);
    // The large one in three fragments, the middle one larger than a block.
    const std::size_t cut1 = 10, cut2 = ReadAheadStream::block_size + 500;
    traffic.bytes += frame(0x1, false, std::string_view(m[3]).substr(0, cut1));
    traffic.bytes += frame(0x0, false, std::string_view(m[3]).substr(cut1, cut2 - cut1));
    traffic.bytes += frame(0x0, true, std::string_view(m[3]).substr(cut2));
    traffic.bytes += frame(0x1, true, m[4]);
    traffic.bytes += frame(0x9, true, "are you there");
    for (std::size_t i = 5; i < m.size(); ++i) traffic.bytes += frame(0x1, true, m[i]);
    traffic.bytes += frame(0x8, true, std::string("\x03\xe8", 2));
    return traffic;
}

class ReadAheadStreamTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReadAheadStreamTest, MessagesComeOutWholeAndInOrderHoweverTheBytesArrive) {
    const std::size_t chunk = GetParam();
    const Traffic traffic = make_traffic();

    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::string answered;  // what the client sent after its handshake
    std::thread server([&] {
        websocket::stream<tcp::socket> ws(server_io);
        boost::system::error_code ec;  // a failing client ends the thread, not the process
        acceptor.accept(ws.next_layer(), ec);
        if (!ec) ws.accept(ec);
        auto& socket = ws.next_layer();
        socket.set_option(tcp::no_delay(true), ec);
        for (std::size_t at = 0; at < traffic.bytes.size() && !ec; at += chunk) {
            asio::write(socket, asio::buffer(traffic.bytes.data() + at, std::min(chunk, traffic.bytes.size() - at)), ec);
            // Small pieces arrive one by one over the first messages' headers.
            if (chunk < 100 && at < 6000) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        // The client's pong (19 bytes) and its close reply (8); then the
        // server ends the TCP connection, as the client waits for it to.
        std::string reply(256, '\0');
        while (answered.size() < 27 && !ec) answered.append(reply, 0, socket.read_some(asio::buffer(reply), ec));
    });

    // The stream is asynchronous only, as the back-end link uses it.
    asio::io_context client_io;
    websocket::stream<ReadAheadStream> ws(client_io);
    std::vector<std::string> received;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::function<void()> read_next = [&] {
        ws.async_read(buffer, [&](const boost::system::error_code& read_ec, std::size_t) {
            ec = read_ec;
            if (ec) return;
            received.push_back(beast::buffers_to_string(buffer.data()));
            buffer.clear();
            read_next();
        });
    };
    ws.next_layer().next_layer().connect(acceptor.local_endpoint());
    ws.async_handshake("127.0.0.1", "/", [&](const boost::system::error_code& handshake_ec) {
        ec = handshake_ec;
        if (!ec) read_next();
    });
    // A stream that loses or repeats bytes stalls rather than fails: bounded.
    client_io.run_for(std::chrono::seconds(20));
    const bool finished = client_io.stopped();
    boost::system::error_code ignored;
    ws.next_layer().next_layer().close(ignored);  // frees a server still writing or reading
    server.join();

    ASSERT_TRUE(finished) << received.size() << " messages before the stream stalled";
    EXPECT_EQ(ec, websocket::error::closed);
    ASSERT_EQ(received.size(), traffic.messages.size());
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], traffic.messages[i]) << "message " << i;
    // Client frames are masked: a pong (0x8A) with the ping's 13 bytes, 19
    // bytes in all, then the close reply (0x88).
    ASSERT_GT(answered.size(), 19u);
    EXPECT_EQ(static_cast<unsigned char>(answered[0]), 0x8A);
    EXPECT_EQ(static_cast<unsigned char>(answered[19]), 0x88);
}

// 3-byte pieces cut every header of the first messages; the largest chunk
// hands the whole stream over in one write.
INSTANTIATE_TEST_SUITE_P(Chunks, ReadAheadStreamTest, ::testing::Values(3, 1000, 70001, 1 << 30));

}  // namespace
}  // namespace webproxy
