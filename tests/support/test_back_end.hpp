#pragma once
// A WebSocket server on 127.0.0.1 that plays the back end: it accepts the
// proxy's connection and sends it texts, then closes normally or resets the
// connection abruptly. Runs on its own io_context thread; every call may be
// made from the test's thread before or after the proxy has connected (what
// is sent before goes out, in order, once it has).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace webproxy::test {

using namespace std::chrono_literals;

class TestBackEnd {
public:
    // Listens at once; port 0 picks a free one.
    explicit TestBackEnd(unsigned short port = 0);
    TestBackEnd(const TestBackEnd&) = delete;
    TestBackEnd& operator=(const TestBackEnd&) = delete;
    ~TestBackEnd();

    unsigned short port() const { return port_; }

    // True once a client has completed the opening handshake.
    bool wait_connected(std::chrono::milliseconds timeout = 5s) const;

    void send(std::string text);
    // One text message in the given number of frames (at least one).
    void send_fragmented(std::string text, std::size_t pieces);
    void send_binary(std::string bytes);
    // Bytes that already are WebSocket frames, written as they stand in
    // pieces of piece_size, each its own socket write.
    void send_raw(std::string bytes, std::size_t piece_size);
    // Closing handshake (code 1000) once everything queued has gone out.
    void close();
    // Drops the TCP connection without a closing handshake (RST), once
    // everything queued has gone out.
    void reset();

    // True once everything queued so far has been written to the socket.
    bool wait_sent(std::chrono::milliseconds timeout = 5s) const;
    // True once the connection has ended, by either side.
    bool wait_ended(std::chrono::milliseconds timeout = 5s) const;
    // The close code of the client, if it started the closing handshake.
    std::optional<unsigned> client_close_code() const;

private:
    using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    struct Item {
        enum Kind { text, binary, raw, close, reset } kind = text;
        std::string data;
        std::size_t piece_size = 0;  // bytes per frame, or per socket write when raw
    };

    void enqueue(Item item);
    void do_accept();
    void do_read();
    void pump();
    void write_pieces(std::size_t offset);
    void done_item();
    void ended(bool by_client);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::unique_ptr<WebSocket> ws_;
    boost::beast::flat_buffer read_buffer_;
    bool closing_ = false;  // this side started the closing handshake; io thread only

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Item> queue_;
    bool writing_ = false;  // the front item is being written
    bool connected_ = false;
    bool ended_ = false;
    std::optional<unsigned> client_close_code_;
    std::thread thread_;
};

}  // namespace webproxy::test
