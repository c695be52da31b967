#include "links/write_behind_stream.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/server_frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <string>

namespace webproxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::poll_until;
using test::text_frame;

// A write-behind stream on one end of a loopback connection, with small
// send buffer so that writes end part-way through texts and frame headers.
class WriteBehindStreamTest : public ::testing::Test {
protected:
    WriteBehindStreamTest() {
        tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        peer_.open(tcp::v4());
        peer_.set_option(asio::socket_base::receive_buffer_size(4096));
        peer_.connect(acceptor.local_endpoint());
        WriteBehindStream::socket_type socket(io_);
        acceptor.accept(socket);
        socket.set_option(tcp::no_delay(true));  // as the server sets it
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        stream_.emplace(std::move(socket));
        stream_->set_flush_listener(owner_, [this](const boost::system::error_code& ec, std::size_t bytes) {
            written_ += bytes;
            if (ec) error_ = ec;
        });
    }

    // Runs the loop until done() holds; false if it still does not after a bound.
    template <class Condition>
    bool run_until(Condition done) {
        // The loop runs between two looks at done(): no pause besides.
        return poll_until(
            [&] {
                if (done()) return true;
                io_.run_one_for(10ms);
                return false;
            },
            20s, 0ms);
    }

    // The peer reads size bytes on a thread of its own.
    std::future<std::string> read_on_peer(std::size_t size) {
        return std::async(std::launch::async, [this, size] {
            std::string bytes(size, '\0');
            boost::system::error_code ec;
            asio::read(peer_, asio::buffer(bytes), ec);
            return bytes;
        });
    }

    asio::io_context io_;
    tcp::socket peer_{io_};
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::optional<WriteBehindStream> stream_;
    std::size_t written_ = 0;  // told of the writes that succeeded
    boost::system::error_code error_;
};

TEST_F(WriteBehindStreamTest, TextFramesArriveWholeAndInOrderThroughPartWrites) {
    std::deque<std::string> texts;  // stays put while the stream writes from it
    std::string expected;
    for (const std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 300001}) {
        texts.push_back(std::string(size, static_cast<char>('a' + size % 26)));
        expected += text_frame(texts.back());
    }
    for (int i = 0; i < 2000; ++i) {
        texts.push_back("text " + std::to_string(i));
        expected += text_frame(texts.back());
    }
    auto received = read_on_peer(expected.size());
    for (const auto& text : texts) ASSERT_TRUE(stream_->append_text_frame(text));
    EXPECT_EQ(stream_->appended(), expected.size());
    ASSERT_TRUE(run_until([&] { return stream_->backlog() == 0; }));
    EXPECT_EQ(written_, expected.size());
    EXPECT_FALSE(error_);
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(received.get() == expected) << "the bytes received differ from the frames appended";
    // The peer has read everything: its system acknowledges every byte.
    EXPECT_TRUE(run_until([&] { return stream_->acknowledged() == stream_->appended(); }))
        << stream_->acknowledged() << " of " << stream_->appended() << " bytes acknowledged";
}

// A text appended to an idle stream is handed to the socket within the
// append: it waits neither for the event loop (not run here) nor for later
// texts to share its write, so a lone text is not held back by the batching.
TEST_F(WriteBehindStreamTest, ALoneTextIsWrittenWithinTheAppend) {
    const std::string text = "a lone text";
    ASSERT_TRUE(stream_->append_text_frame(text));
    EXPECT_EQ(stream_->written(), stream_->appended());
    const std::string expected = text_frame(text);
    ASSERT_TRUE(poll_until([&] { return peer_.available() >= expected.size(); }, 20s)) << "the text was not written";
    std::string received(expected.size(), '\0');
    asio::read(peer_, asio::buffer(received));
    EXPECT_EQ(received, expected);
}

// The bytes acknowledged are never more than the peer's system has received:
// a peer that reads part and then resets leaves the rest unacknowledged, and
// the failed write leaves the stream taking no more.
TEST_F(WriteBehindStreamTest, OnlyWhatThePeersSystemReceivedCountsAsAcknowledged) {
    std::deque<std::string> texts;
    for (int i = 0; i < 50; ++i) texts.push_back(std::string(100000, 'x'));
    for (const auto& text : texts) ASSERT_TRUE(stream_->append_text_frame(text));
    constexpr std::size_t read = 300000;
    auto received = read_on_peer(read);
    ASSERT_TRUE(run_until([&] { return received.wait_for(0s) == std::future_status::ready; }));
    ASSERT_TRUE(run_until([&] { return stream_->acknowledged() >= read; }));
    const std::size_t held = peer_.available();  // received by the peer's system, not read
    EXPECT_LE(stream_->acknowledged(), read + held);

    peer_.set_option(asio::socket_base::linger(true, 0));
    peer_.close();  // reset: the next writes fail
    ASSERT_TRUE(run_until([&] { return error_.failed(); }));
    EXPECT_GE(stream_->acknowledged(), read);
    EXPECT_LE(stream_->acknowledged(), read + held);
    EXPECT_LT(stream_->acknowledged(), stream_->appended());
    EXPECT_FALSE(stream_->append_text_frame("late"));
    EXPECT_EQ(stream_->backlog(), 0u);
}

// Texts kept behind the write under way can be dropped (the peer has started
// to close): they never go out, the stream's own frames kept after them do,
// and appended() still tells where the connection's bytes end.
TEST_F(WriteBehindStreamTest, DroppedTextsNeverGoOutAndTheStreamsOwnFramesStill) {
    // The first text is written at once, in part (the send buffer is small);
    // the later ones wait behind it.
    const std::deque<std::string> texts = {std::string(1000000, 'w')};
    ASSERT_TRUE(stream_->append_text_frame(texts.front()));
    std::deque<std::string> kept;
    for (int i = 0; i < 5; ++i) kept.push_back(std::string(1000, 'k'));
    for (const auto& text : kept) ASSERT_TRUE(stream_->append_text_frame(text));
    const std::string close = make_frame(Opcode::close, close_payload(1000));
    stream_->async_write_some(asio::buffer(close), [](const boost::system::error_code&, std::size_t) {});
    EXPECT_EQ(stream_->drop_kept_texts(), kept.size());

    std::string expected;
    for (const auto& text : texts) expected += text_frame(text);
    expected += close;
    EXPECT_EQ(stream_->appended(), expected.size());
    auto received = read_on_peer(expected.size());
    ASSERT_TRUE(run_until([&] { return stream_->backlog() == 0; }));
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(received.get() == expected);
    EXPECT_EQ(peer_.available(), 0u);
}

// However the WebSocket stream writes its close frame (here after a pong in
// the same write), no text follows it: the stream takes none once told that
// the WebSocket stream is no longer open, as Beast marks it before writing
// its close.
TEST_F(WriteBehindStreamTest, NoTextFollowsTheCloseFrame) {
    bool open = true;
    stream_->set_open_test([&open] { return open; });
    ASSERT_TRUE(stream_->append_text_frame("before"));
    const std::string pong_and_close = make_frame(Opcode::pong, "") + make_frame(Opcode::close, close_payload(1000));
    open = false;
    stream_->async_write_some(asio::buffer(pong_and_close), [](const boost::system::error_code&, std::size_t) {});
    EXPECT_FALSE(stream_->append_text_frame("after the close"));
    ASSERT_TRUE(run_until([&] { return stream_->backlog() == 0; }));

    const std::string expected = text_frame("before") + pong_and_close;
    std::string received(expected.size(), '\0');
    asio::read(peer_, asio::buffer(received));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(peer_.available(), 0u);  // everything was written before the reading
}

}  // namespace
}  // namespace webproxy
