#include "monitoring/monitor_live_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "monitoring/monitor_server.hpp"
#include "monitoring/status.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t max_live_message = 4096;
// The system's send buffer of a live connection (it doubles the figure). Left
// to itself it grows to megabytes, which a client that does not read would
// fill for many minutes before its write stalls; with this, a stall comes
// after a few snapshots and the write time limit ends the connection.
constexpr int live_send_buffer = 256 * 1024;

}  // namespace

LiveSession::LiveSession(Listener::socket_type socket, MonitorServer& server, Place place)
    : ws_(std::move(socket)),
      server_(server),
      place_(std::move(place)),
      live_place_(server.live_connections_),
      write_timer_(ws_.get_executor()) {}

void LiveSession::start(const MonitorRequest& upgrade) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).set_option(asio::socket_base::send_buffer_size(live_send_buffer), ignored);
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = monitor_write_time_limit;
    ws_.set_option(timeouts);
    ws_.read_message_max(max_live_message);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, server_header); }));
    // The read starts before the first snapshot is sent: a client that
    // has its first snapshot knows the session has set up every
    // operation it will run, whatever the process meets afterwards
    // (under UndefinedBehaviorSanitizer, the first check of an object's
    // type needs a free descriptor).
    ws_.async_accept(upgrade, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        self->server_.add_live(self);
        self->do_read();
        self->push(self->server_.first_snapshot());
    });
}

void LiveSession::push(std::shared_ptr<const std::string> snapshot) {
    if (pending_ || dropped_) return;
    pending_ = std::move(snapshot);
    write_timer_.expires_after(monitor_write_time_limit);
    write_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->drop();
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(*pending_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                        self->write_timer_.cancel();
                        self->pending_.reset();
                        if (ec) self->drop();
                    });
}

void LiveSession::do_read() {
    ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (ec) return;
        self->buffer_.clear();
        self->do_read();
    });
}

// The connection is reset: what the client has not read is thrown away at
// once, instead of waiting in the system's buffers for a reader.
void LiveSession::drop() {
    dropped_ = true;
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace webproxy
