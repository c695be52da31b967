#pragma once
// A TCP server's listening socket on the loopback address, and its accept
// loop. Both servers of the proxy (front ends, monitoring) accept through it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/console.hpp"
#include "core/events.hpp"
#include "links/port.hpp"

namespace webproxy {

// The Server header of every answer on the proxy's ports: the program,
// never the library that serves it or its version.
inline constexpr std::string_view server_header = "webproxy";

// An accept that fails (out of descriptors, above all) would fail again at
// once: the listener pauses 100 ms before the next one instead of spinning,
// and says so on standard error at most once a minute. It keeps one spare
// descriptor, so that out of descriptors it can still accept a waiting
// connection and close it: that client learns at once that it cannot be
// served instead of waiting in vain. Connections already open are served
// meanwhile.
class Listener {
public:
    using executor_type = boost::asio::io_context::executor_type;
    // Of the loop's own executor type: no type-erased executor is copied on
    // each step of a connection's work.
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;

    // failure_line: the start of the line for a failed accept; ": <reason>"
    // follows. events: keeps the line for the dashboard (null: nobody watches).
    Listener(boost::asio::io_context& loop, std::string failure_line, Events* events = nullptr);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens, binds (address reuse on) and listens on host:port; the error
    // when any step fails.
    boost::system::error_code open(const std::string& host, Port port);

    // Hands each accepted connection to on_accept, on the loop, for as long
    // as the loop runs; on_turned_away (if any) is told of each connection
    // closed at once for want of a descriptor.
    void start(std::function<void(socket_type)> on_accept, std::function<void()> on_turned_away = {});

private:
    void do_accept();
    void on_accept_failed(const boost::system::error_code& ec);
    void drop_one_waiting_connection();

    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, executor_type> acceptor_;
    boost::asio::steady_timer pause_;
    ErrorReport failures_;
    std::string failure_line_;
    std::function<void(socket_type)> on_accept_;
    std::function<void()> on_turned_away_;
    int spare_descriptor_ = -1;
};

}  // namespace webproxy
