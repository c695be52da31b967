#pragma once
// The back-end link: holds the proxy's one WebSocket connection to the back
// end and hands each complete text message, one at a time, to the handler it
// is given (the router, wired in start-up), which only this worker's thread
// calls once the worker has started.
//
// The link speaks the protocol itself on a plain TCP socket: it writes the
// opening handshake's request (client_handshake.hpp), and reads the answer
// and then the frames from one buffer (back_end_reader.hpp), so every
// message in a block read from the socket is handed on in one go, with no
// event-loop round trip per frame.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/console.hpp"
#include "core/events.hpp"
#include "links/back_end_reader.hpp"
#include "links/event.hpp"
#include "links/port.hpp"
#include "links/websocket_frame.hpp"
#include "links/worker.hpp"

namespace webproxy {

class WebSocketClient : public Worker {
public:
    // The connection's socket, handed to the callbacks. Of the event loop's
    // own executor type: no type-erased executor is copied on each read.
    using WebSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    // Handles one text message. An error escaping it is reported (onError)
    // and the next message is handled as usual.
    using TextHandler = std::function<void(std::string text)>;

    // handler: takes every message; from start() on, only this worker's thread calls it.
    // events: told of the link's state (null: nobody watches).
    WebSocketClient(std::string host, Port port, TextHandler handler, Event& evnt, Events* events = nullptr);
    ~WebSocketClient() override;

    // Connects (trying again while the back end is not there yet), serves the
    // connection until it ends and returns; there is no reconnection.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

    void onOpen(WebSocket& ws);
    // The handler, its errors contained.
    void onMessage(WebSocket& ws, std::string msg);
    void onError(WebSocket& ws, std::string_view msg);
    void onClose(WebSocket& ws);

    // The largest back-end message taken whole.
    static constexpr std::size_t max_message_size = 64 * 1024 * 1024;
    // The most one socket read takes.
    static constexpr std::size_t block_size = 256 * 1024;

private:
    enum class Stage {
        connecting,   // TCP connection under way
        handshaking,  // opening handshake under way, within its time limit
        retrying,     // an attempt failed: the next one waits
        open,         // messages flow
        closing,      // the close is on its way or sent; the back end's end is awaited, within a limit
        ended,        // the socket is closed for good
    };

    void connect();
    void start_handshake();
    void on_connect_failed(const boost::system::error_code& ec);
    void read();
    void on_read_failed(const boost::system::error_code& ec);
    // Acts on everything the bytes read tell; false once reading has stopped.
    bool handle_bytes();
    bool handle(BackEndEvent& event);
    bool handle(FrameEvent& event);
    void answer_ping(std::string_view payload);
    void send_control_frame(Opcode opcode, std::string_view payload);
    void write_next();
    void end_connection(std::uint16_t code);
    void drain();
    void close_socket();

    std::string host_;
    Port port_;
    TextHandler handler_;
    Event& evnt;
    Events* const events_;

    std::string uri_;
    boost::asio::io_context io_;
    WebSocket socket_{io_};  // made afresh for each connection attempt
    Stage stage_ = Stage::connecting;
    // Everything read from the back end and not yet used, answer and frames alike.
    boost::beast::flat_buffer buffer_;
    std::optional<BackEndReader> reader_;  // made afresh for each connection attempt
    // Control frames to the back end (pongs, the close), written in turn;
    // the first is being written, as writing_ (masked when its turn came).
    struct ControlFrame {
        Opcode opcode;
        std::string payload;
    };
    std::deque<ControlFrame> outgoing_;
    std::string writing_;
    // The opening handshake's time limit, the wait between attempts, and
    // once the connection has ended the limit on closing it.
    boost::asio::steady_timer timer_{io_};
    std::chrono::milliseconds retry_delay_;
    int failed_attempts_ = 0;
    ReportLimiter retry_reports_{std::chrono::minutes(1)};
};

}  // namespace webproxy
