#pragma once
// The back-end link: holds the proxy's one WebSocket connection to the back
// end and hands each complete text message, one at a time, to the router.
// All raw-result state lives in the router, which only this worker's thread
// touches once the worker has started.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "links/event.hpp"
#include "links/frame_reader.hpp"
#include "links/port.hpp"
#include "links/read_ahead_stream.hpp"
#include "links/report_limiter.hpp"
#include "links/worker.hpp"
#include "processing/router.hpp"

namespace webproxy {

class WebSocketClient : public Worker {
public:
    using WebSocket = boost::beast::websocket::stream<ReadAheadStream>;

    // router: handles every message; from start() on, only this worker's thread uses it.
    WebSocketClient(std::string host, Port port, Router& router, Event& evnt);
    ~WebSocketClient() override;

    // Connects (trying again while the back end is not there yet), serves the
    // connection until it ends and returns; there is no reconnection.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

    void onOpen(WebSocket& ws);
    // The router; an error escaping the handling of one message is reported
    // through onError and the next message is handled as usual.
    void onMessage(WebSocket& ws, std::string msg);
    void onError(WebSocket& ws, std::string_view msg);
    void onClose(WebSocket& ws);

    // Counts the link's state and the errors of handling messages; call before start().
    void set_metrics(Metrics& metrics);

    // The largest back-end message taken whole.
    static constexpr std::size_t max_message_size = 64 * 1024 * 1024;

private:
    void connect();
    void on_connect_failed(const boost::system::error_code& ec);
    void read_frames();
    // Acts on every frame event in the bytes read; false once the connection has ended.
    bool handle_frames();
    bool handle(FrameEvent& event);
    void send_control_frame(std::uint8_t opcode, std::string_view payload);
    void write_next();
    void end_connection(std::uint16_t close_code);
    void finish_closing();
    void drain();

    std::string host_;
    Port port_;
    Router& router_;
    Event& evnt;
    Metrics* metrics_ = nullptr;

    std::string uri_;
    boost::asio::io_context io_;
    std::optional<WebSocket> ws_;  // made afresh for each connection attempt
    // Once open, the frames are read here, from the stream's read-ahead block.
    FrameReader frames_{max_message_size};
    // Control frames to the back end (pongs, the close), written in turn.
    std::deque<std::string> outgoing_;
    bool ended_ = false;  // closed or failed: nothing more is read
    std::mt19937 masks_{std::random_device{}()};
    // Between connection attempts; once the connection has ended, the limit on closing it.
    boost::asio::steady_timer retry_timer_{io_};
    std::chrono::milliseconds retry_delay_;
    int failed_attempts_ = 0;
    ReportLimiter retry_reports_{std::chrono::minutes(1)};
};

}  // namespace webproxy
