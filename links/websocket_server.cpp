#include "links/websocket_server.hpp"

#include <algorithm>
#include <deque>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "formats/console.hpp"
#include "links/listener.hpp"
#include "links/write_behind_stream.hpp"
#include "processing/metrics.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One accepted front end: owns its connection and keeps a read going only
// so that pings and the closing handshake are answered; what the front end
// sends is discarded.
//
// A text given to the session is appended to the write-behind stream at once,
// so a busy front end gets its texts in batches, one socket write each. A text
// stays with the session (unconfirmed) until the write carrying it has
// succeeded; if that write fails, the front end has gone and every
// unconfirmed text goes back to the head of the queue, in order, for the next
// front end.
class FrontEndSession : public std::enable_shared_from_this<FrontEndSession> {
public:
    FrontEndSession(tcp::socket socket, WebSocketServer& server) : ws_(std::move(socket)), server_(server) {}

    void start() {
        boost::system::error_code ignored;
        ws_.next_layer().next_layer().set_option(tcp::no_delay(true), ignored);
        ws_.next_layer().set_flush_listener(weak_from_this(),
                                            [this](const boost::system::error_code& ec, std::size_t text_frames) {
                                                on_flushed(ec, text_frames);
                                            });
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept([self = shared_from_this()](const boost::system::error_code& ec) { self->on_accept(ec); });
    }

    // Sends one text. True when the session can take another one at once.
    bool send(std::string text) {
        if (closing_ || !ws_.next_layer().append_text_frame(text)) {
            server_.webserverOutQueue.put_back(std::move(text));
            stop();
            return false;
        }
        unconfirmed_.push_back(std::move(text));
        if (ws_.next_layer().backlog() <= max_backlog) return true;
        waiting_for_room_ = true;  // on_flushed makes it idle again
        return false;
    }

private:
    // Bytes kept but not yet written beyond which the session takes no more texts.
    static constexpr std::size_t max_backlog = 1 << 20;

    void on_accept(const boost::system::error_code& ec) {
        if (ec) return;  // not a WebSocket opening handshake: refused, no line
        counted_ = server_.metrics_ != nullptr;
        if (counted_) server_.metrics_->frontend_connected(+1);
        do_read();
        server_.wsServerhandler(shared_from_this());
    }

    void do_read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(const boost::system::error_code& ec) {
        if (ec) return stop();
        buffer_.clear();
        do_read();
    }

    void on_flushed(const boost::system::error_code& ec, std::size_t text_frames) {
        if (ec) {
            for (auto it = unconfirmed_.rbegin(); it != unconfirmed_.rend(); ++it)
                server_.webserverOutQueue.put_back(std::move(*it));
            unconfirmed_.clear();
            return stop();
        }
        if (server_.metrics_) server_.metrics_->texts_delivered(std::min(text_frames, unconfirmed_.size()));
        for (; text_frames > 0 && !unconfirmed_.empty(); --text_frames) unconfirmed_.pop_front();
        if (waiting_for_room_ && !closing_ && ws_.next_layer().backlog() <= max_backlog) {
            waiting_for_room_ = false;
            server_.idle(shared_from_this());
        }
    }

    // A closing or failed connection takes no more texts.
    void stop() {
        if (closing_) return;
        closing_ = true;
        if (counted_) server_.metrics_->frontend_connected(-1);
        server_.forget(this);
    }

    websocket::stream<WriteBehindStream> ws_;
    WebSocketServer& server_;
    beast::flat_buffer buffer_;
    std::deque<std::string> unconfirmed_;  // oldest first
    bool closing_ = false;
    bool waiting_for_room_ = false;
    bool counted_ = false;  // among the front ends connected
};

WebSocketServer::WebSocketServer(asio::io_context& loop, std::string host, Port port, TextQueue& webserverOutQueue)
    : loop_(loop), host_(std::move(host)), port_(port), webserverOutQueue(webserverOutQueue) {}

WebSocketServer::~WebSocketServer() {
    webserverOutQueue.set_listener(nullptr);
    loop_.stop();
    join();
}

void WebSocketServer::run() {
    if (const auto ec = open_listener(acceptor_, host_, port_)) {
        print_error_line("- WebSocket Proxy Server Error : cannot listen on " + host_ + ":" +
                         std::to_string(port_) + ": " + ec.message());
        return;
    }
    webserverOutQueue.set_listener([this] { wake(); });
    do_accept();
    loop_.run();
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
        asio::post(loop_, [this] {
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
        // Back to the end of the line: idle front ends take texts in turn.
        if (session->send(std::move(*text))) idle_.push_back(std::move(session));
    }
}

void WebSocketServer::wsServerhandler(std::shared_ptr<FrontEndSession> session) {
    print_line("- WebSocket Proxy Server Started");
    idle(std::move(session));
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
