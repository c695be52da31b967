/*
 * Runs one connection as a loop: read a request, answer it, write the answer, read again. Each
 * pending operation holds a shared pointer to the session, so the session is destroyed, and its
 * place given back, once none is left. An allowed upgrade to /live leaves the loop and hands
 * socket and place to a LiveSession.
 */
#include "monitoring/monitor_http_session.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "monitoring/monitor_live_session.hpp"
#include "monitoring/monitor_server.hpp"

namespace webproxy {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// A request must be complete within this time from the connection or from
// the last answer: idle keep-alive connections and slow senders are closed.
constexpr auto request_time_limit = 5s;
constexpr std::size_t max_header_bytes = 8 * 1024;

}  // namespace

MonitorHttpSession::MonitorHttpSession(Listener::socket_type socket, MonitorServer& server)
    : stream_(std::move(socket)), server_(server), place_(server.connections_) {}

// The cancelled read still holds the session for a while, so the place is released here rather
// than left to the destructor, which then finds nothing to give back.
void MonitorHttpSession::push_out() {
    waiting_since_.reset();
    place_.release();
    stream_.close();
}

void MonitorHttpSession::read_request() {
    waiting_since_ = Clock::now();
    // A parser serves one message only, so each request gets a new one; buffer_ stays, as it may
    // already hold bytes of the next request.
    parser_.emplace();
    parser_->header_limit(max_header_bytes);
    stream_.expires_after(request_time_limit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                         self->on_read(ec);
                     });
}

void MonitorHttpSession::on_read(const boost::system::error_code& ec) {
    waiting_since_.reset();
    if (ec) return close();
    MonitorRequest request = parser_->release();
    if (beast::websocket::is_upgrade(request) && path_of(request) == "/live" && server_.is_allowed(request)) {
        if (server_.live_connections_ >= MonitorServer::max_live_connections) {
            MonitorResponse busy = plain_response(request, http::status::service_unavailable, "text/plain",
                                                  "Too many live connections\n");
            busy.keep_alive(false);
            return write(std::move(busy));
        }
        stream_.expires_never();
        // The place is moved, not released, so the connection stays counted throughout the
        // handover.
        std::make_shared<LiveSession>(stream_.release_socket(), server_, std::move(place_))->start(request);
        return;
    }
    write(answer(request, server_));
}

void MonitorHttpSession::write(MonitorResponse response) {
    // Kept in a member because async_write refers to the message until it completes.
    response_ = std::move(response);
    stream_.expires_after(monitor_write_time_limit);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          if (ec || !self->response_.keep_alive()) return self->close();
                          self->read_request();
                      });
}

void MonitorHttpSession::close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace webproxy
