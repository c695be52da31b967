#include "links/write_behind_stream.hpp"
#include "tests/support/server_frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>

namespace webproxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test::text_frame;

// A write-behind stream on one end of a loopback connection, with small
// send buffer so that writes end part-way through texts and frame headers.
class WriteBehindStreamTest : public ::testing::Test {
protected:
    WriteBehindStreamTest() {
        tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        peer_.connect(acceptor.local_endpoint());
        WriteBehindStream::socket_type socket(io_);
        acceptor.accept(socket);
        socket.set_option(tcp::no_delay(true));  // as the server sets it
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        stream_.emplace(std::move(socket));
        stream_->set_flush_listener(owner_, [this](const boost::system::error_code& ec, std::size_t text_frames,
                                                   std::size_t bytes) {
            reported_ += text_frames;
            written_ += bytes;
            if (ec) error_ = ec;
        });
    }

    // Runs the loop until every appended text has been reported, or a bound passes.
    void run_until_reported(std::size_t texts) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (reported_ < texts && std::chrono::steady_clock::now() < give_up) io_.run_one_for(100ms);
    }

    asio::io_context io_;
    tcp::socket peer_{io_};
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::optional<WriteBehindStream> stream_;
    std::size_t reported_ = 0;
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
    auto received = std::async(std::launch::async, [&] {
        std::string bytes(expected.size(), '\0');
        boost::system::error_code ec;
        asio::read(peer_, asio::buffer(bytes), ec);
        return bytes;
    });
    for (const auto& text : texts) ASSERT_TRUE(stream_->append_text_frame(text));
    run_until_reported(texts.size());
    EXPECT_EQ(reported_, texts.size());
    EXPECT_EQ(written_, expected.size());
    EXPECT_FALSE(error_);
    EXPECT_EQ(stream_->backlog(), 0u);
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(received.get() == expected) << "the bytes received differ from the frames appended";
}

// A peer that has gone: the failed write reports every text held, sent or
// kept behind it, and the stream takes no more.
TEST_F(WriteBehindStreamTest, AFailedWriteReportsEveryTextItHeld) {
    peer_.set_option(asio::socket_base::linger(true, 0));
    peer_.close();  // reset: the next writes fail
    std::deque<std::string> texts;
    for (int i = 0; i < 50; ++i) texts.push_back(std::string(100000, 'x'));
    std::size_t appended = 0;
    for (const auto& text : texts) appended += stream_->append_text_frame(text) ? 1 : 0;
    run_until_reported(appended);
    EXPECT_EQ(reported_, appended);
    EXPECT_TRUE(error_);
    EXPECT_FALSE(stream_->append_text_frame("late"));
    EXPECT_EQ(stream_->backlog(), 0u);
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
    run_until_reported(1);
    for (int turn = 0; turn < 200 && stream_->backlog() > 0; ++turn) io_.run_one_for(100ms);
    ASSERT_EQ(stream_->backlog(), 0u);

    const std::string expected = text_frame("before") + pong_and_close;
    std::string received(expected.size(), '\0');
    asio::read(peer_, asio::buffer(received));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(peer_.available(), 0u);  // everything was written before the reading
}

}  // namespace
}  // namespace webproxy
