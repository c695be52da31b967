#include "links/websocket_server.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "formats/console.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One accepted front end: owns its connection, sends one text at a time and
// keeps a read going only so that pings and the closing handshake are
// answered; what the front end sends is discarded.
class FrontEndSession : public std::enable_shared_from_this<FrontEndSession> {
public:
    FrontEndSession(tcp::socket socket, WebSocketServer& server) : ws_(std::move(socket)), server_(server) {}

    void start() {
        boost::system::error_code ignored;
        ws_.next_layer().set_option(tcp::no_delay(true), ignored);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept([self = shared_from_this()](const boost::system::error_code& ec) { self->on_accept(ec); });
    }

    void send(std::string text) {
        text_ = std::move(text);
        ws_.async_write(asio::buffer(text_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                         std::size_t) { self->on_write(ec); });
    }

private:
    void on_accept(const boost::system::error_code& ec) {
        if (ec) return;  // not a WebSocket opening handshake: refused, no line
        print_line("- WebSocket Proxy Server Started");
        do_read();
        server_.idle(shared_from_this());
    }

    void do_read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(const boost::system::error_code& ec) {
        if (ec) {
            closing_ = true;
            return server_.forget(this);
        }
        buffer_.clear();
        do_read();
    }

    void on_write(const boost::system::error_code& ec) {
        if (ec) {
            // The front end has gone: its text goes to the next front end, first in line.
            closing_ = true;
            server_.webserverOutQueue.put_back(std::move(text_));
            return server_.forget(this);
        }
        text_.clear();
        if (!closing_) server_.idle(shared_from_this());
    }

    websocket::stream<tcp::socket> ws_;
    WebSocketServer& server_;
    beast::flat_buffer buffer_;
    std::string text_;  // the text being sent
    bool closing_ = false;
};

WebSocketServer::WebSocketServer(asio::io_context& loop, std::string host, int port, TextQueue& webserverOutQueue)
    : loop(loop), host(std::move(host)), webproxy_port_frnt(port), webserverOutQueue(webserverOutQueue) {}

WebSocketServer::~WebSocketServer() {
    webserverOutQueue.set_listener(nullptr);
    loop.stop();
    join();
}

void WebSocketServer::run() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (!ec && (webproxy_port_frnt < 0 || webproxy_port_frnt > 65535)) ec = asio::error::invalid_argument;
    const tcp::endpoint endpoint{address, static_cast<unsigned short>(webproxy_port_frnt)};
    if (!ec) acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        print_error_line("- WebSocket Proxy Server Error : cannot listen on " + host + ":" +
                         std::to_string(webproxy_port_frnt) + ": " + ec.message());
        return;
    }
    webserverOutQueue.set_listener([this] { wake(); });
    do_accept();
    loop.run();
}

void WebSocketServer::do_accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) std::make_shared<FrontEndSession>(std::move(socket), *this)->start();
        do_accept();
    });
}

// Called on the putting thread after every put: at most one wake-up waits on
// the loop at a time, however fast texts come.
void WebSocketServer::wake() {
    if (!wake_posted_.exchange(true))
        asio::post(loop, [this] {
            wake_posted_ = false;
            share_out();
        });
}

void WebSocketServer::share_out() {
    while (!idle_.empty()) {
        auto text = webserverOutQueue.try_take();
        if (!text) return;
        auto session = std::move(idle_.front());
        idle_.pop_front();
        session->send(std::move(*text));
    }
}

void WebSocketServer::idle(std::shared_ptr<FrontEndSession> session) {
    idle_.push_back(std::move(session));
    share_out();
}

void WebSocketServer::forget(const FrontEndSession* session) {
    std::erase_if(idle_, [session](const auto& entry) { return entry.get() == session; });
    share_out();  // a text given back goes out at once if another front end waits
}

}  // namespace webproxy
