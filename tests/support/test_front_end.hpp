#pragma once
// A WebSocket client on 127.0.0.1 that plays a front end of the proxy. It
// reads all the time on its own io_context thread and keeps what arrives for
// receive().

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webproxy::test {

using namespace std::chrono_literals;

class TestFrontEnd {
public:
    // Connects, trying again until the server listens or connect_timeout has
    // passed (then throws std::runtime_error).
    explicit TestFrontEnd(unsigned short port, std::chrono::milliseconds connect_timeout = 5s,
                          std::string path = "/");
    TestFrontEnd(const TestFrontEnd&) = delete;
    TestFrontEnd& operator=(const TestFrontEnd&) = delete;
    ~TestFrontEnd();

    // The next text message received, or nothing within timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
    // Texts until count have arrived or timeout has passed overall.
    std::vector<std::string> receive_n(std::size_t count, std::chrono::milliseconds timeout = 5s);
    // Every text that arrives within the given quiet time, for checking that nothing more comes.
    std::vector<std::string> receive_all(std::chrono::milliseconds quiet = 200ms);

    void send(std::string text);
    // Closing handshake; waits (bounded) for it to complete.
    void close(std::chrono::milliseconds timeout = 5s);
    // Drops the TCP connection without a closing handshake.
    void disconnect();
    // True once the connection has ended, by either side.
    bool wait_ended(std::chrono::milliseconds timeout = 5s) const;

private:
    using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    void do_read();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::optional<WebSocket> ws_;  // made afresh for each connection attempt
    boost::beast::flat_buffer buffer_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::string> received_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace webproxy::test
