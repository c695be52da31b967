#pragma once
// One HTTP connection of the monitoring port: requests in turn, each
// answered whole (monitor_answers.hpp), within time limits; an upgrade to
// /live becomes a LiveSession.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "links/listener.hpp"
#include "monitoring/monitor_answers.hpp"
#include "monitoring/monitor_connections.hpp"

namespace webproxy {

class MonitorServer;

class MonitorHttpSession : public std::enable_shared_from_this<MonitorHttpSession> {
public:
    using Clock = std::chrono::steady_clock;

    MonitorHttpSession(Listener::socket_type socket, MonitorServer& server);

    void start() { read_request(); }

    // Since when it has waited for a request (from the connection or the
    // last answer until the request is read whole); nothing while answering.
    std::optional<Clock::time_point> waiting_since() const { return waiting_since_; }

    // Gives its place to a newcomer at once and closes.
    void push_out();

private:
    void read_request();
    void on_read(const boost::system::error_code& ec);
    void write(MonitorResponse response);
    void close();

    boost::beast::basic_stream<boost::asio::ip::tcp, Listener::executor_type> stream_;
    MonitorServer& server_;
    Place place_;
    std::optional<Clock::time_point> waiting_since_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
    MonitorResponse response_;
};

}  // namespace webproxy
