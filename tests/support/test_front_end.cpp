/*
 * Connects a WebSocket client with blocking calls, then hands the stream to an io_context thread.
 * From there a chain of asynchronous reads stores each message in a queue under the mutex, and the
 * receive calls take them out in order of arrival. Sending and closing are posted to the io
 * thread, so the stream is not used by two threads at once. The end of the connection shows up as
 * a failed read, which sets ended_ and wakes the waiting calls.
 */
#include "tests/support/test_front_end.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <stdexcept>

#include "tests/support/poll.hpp"

namespace webproxy::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TestFrontEnd::TestFrontEnd(unsigned short port, std::chrono::milliseconds connect_timeout, std::string path)
{
    const tcp::endpoint server{asio::ip::make_address_v4("127.0.0.1"), port};
    // Nothing to wait on while the server is not listening yet: tried again.
    beast::error_code ec;
    const bool connected = poll_until(
        [&] {
            ec = {};
            // A stream is not reused after a failed connect or handshake; emplace destroys the
            // earlier one and its socket.
            ws_.emplace(io_);
            ws_->read_message_max(64 * 1024 * 1024);  // as large as a back-end message may be
            ws_->next_layer().connect(server, ec);
            if (!ec) ws_->handshake("127.0.0.1:" + std::to_string(port), path, ec);
            // A failed handshake is tried again just like a refused connection. ec lives outside
            // the lambda so that the exception can report the last error.
            return !ec;
        },
        connect_timeout, 20ms);
    if (!connected)
        throw std::runtime_error("front end cannot connect to port " + std::to_string(port) + ": " + ec.message());
    do_read();
    // Started last, so that the throw above cannot happen with a running thread, whose destruction
    // unjoined would end the program.
    thread_ = std::thread([this] { io_.run(); });
}

TestFrontEnd::~TestFrontEnd() {
    asio::post(io_, [this] {
        beast::error_code ignored;
        ws_->next_layer().close(ignored);
    });
    work_.reset();
    thread_.join();
}

void TestFrontEnd::do_read() {
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        std::lock_guard lock(mutex_);
        if (ec) {
            // Messages already in received_ stay there and can still be taken after the end.
            ended_ = true;
        } else {
            received_.push_back(beast::buffers_to_string(buffer_.data()));
            // Without this the next message would be appended to the one just stored.
            buffer_.clear();
        }
        changed_.notify_all();
        if (!ec) do_read();
    });
}

std::optional<std::string> TestFrontEnd::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // ended_ is not looked at, so on a finished connection with an empty queue this waits out the
    // whole timeout.
    if (!changed_.wait_for(lock, timeout, [this] { return !received_.empty(); })) return std::nullopt;
    std::string text = std::move(received_.front());
    received_.pop_front();
    return text;
}

std::vector<std::string> TestFrontEnd::receive_n(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::string> texts;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (texts.size() < count) {
        // All receives share one deadline: with 5 s in total and a first text after 3 s, the next
        // may take 2 s. Once the deadline has passed, a wait of 0 ms still takes texts that are
        // already queued.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto text = receive(std::max(left, 0ms));
        if (!text) break;
        texts.push_back(std::move(*text));
    }
    return texts;
}

// The quiet time starts again after each text, so with 200 ms a text every 150 ms keeps this
// going.
std::vector<std::string> TestFrontEnd::receive_all(std::chrono::milliseconds quiet) {
    std::vector<std::string> texts;
    while (auto text = receive(quiet)) texts.push_back(std::move(*text));
    return texts;
}

void TestFrontEnd::send(std::string text) {
    // Blocking write from the io thread is fine here: a front end's writes are few and small.
    asio::post(io_, [this, text = std::move(text)] {
        // A lost connection is noticed by the pending read, so the write need not report it.
        beast::error_code ignored;
        ws_->write(asio::buffer(text), ignored);
    });
}

void TestFrontEnd::close(std::chrono::milliseconds timeout) {
    asio::post(io_, [this] { ws_->async_close(websocket::close_code::normal, [](beast::error_code) {}); });
    // The result is dropped; a caller who must know whether the connection really ended asks
    // wait_ended() again.
    wait_ended(timeout);
}

void TestFrontEnd::disconnect() {
    asio::post(io_, [this] {
        beast::error_code ignored;
        // A linger time of 0 makes the peer see a reset, not an orderly end.
        ws_->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        ws_->next_layer().close(ignored);
    });
    wait_ended(5s);
}

bool TestFrontEnd::wait_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

}  // namespace webproxy::test
