#pragma once
// The back-end link: holds the proxy's one WebSocket connection to the back
// end and hands each complete text message, one at a time, to the router.
// All raw-result state lives in the router, which only this worker's thread
// touches once the worker has started.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "links/event.hpp"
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
    void do_read();
    void on_read(const boost::system::error_code& ec);

    std::string host_;
    Port port_;
    Router& router_;
    Event& evnt;
    Metrics* metrics_ = nullptr;

    std::string uri_;
    boost::asio::io_context io_;
    std::optional<WebSocket> ws_;  // made afresh for each connection attempt
    boost::beast::flat_buffer buffer_;
    boost::asio::steady_timer retry_timer_{io_};
    std::chrono::milliseconds retry_delay_;
    int failed_attempts_ = 0;
    ReportLimiter retry_reports_{std::chrono::minutes(1)};
};

}  // namespace webproxy
