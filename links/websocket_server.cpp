#include "links/websocket_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "formats/console.hpp"
#include "links/write_behind_stream.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Request = http::request<http::empty_body>;

std::string header_or_none(const Request& request, http::field field) {
    const auto it = request.find(field);
    return it == request.end() ? "(none)" : "'" + printable_header(it->value()) + "'";
}

}  // namespace

// One accepted front end: owns its connection. Its opening handshake is read
// and checked before it is accepted, and must complete within a time limit.
// Once open, a read is kept going only so that pings and the closing
// handshake are answered; what the front end sends is discarded as it comes,
// and a message beyond a small size ends the connection (close 1009).
//
// A text given to the session is appended to the write-behind stream at once,
// so a busy front end gets its texts in batches, one socket write each. A text
// stays with the session (unconfirmed) until the write carrying it has
// succeeded; if that write fails, the front end has gone and every
// unconfirmed text is given back to the server for another front end.
//
// While more bytes than the backlog limit wait to be written, the session
// takes no texts and reads nothing (its pings wait too): a front end that does
// not read costs at most about that much.
class FrontEndSession : public std::enable_shared_from_this<FrontEndSession> {
public:
    FrontEndSession(WriteBehindStream::socket_type socket, WebSocketServer& server)
        : ws_(std::move(socket)), server_(server), handshake_timer_(ws_.get_executor()) {}

    void start() {
        boost::system::error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        ws_.next_layer().set_backlog_limit(max_backlog);
        ws_.next_layer().set_open_test([this] { return ws_.is_open(); });
        ws_.next_layer().set_flush_listener(weak_from_this(),
                                            [this](const boost::system::error_code& ec, std::size_t text_frames) {
                                                on_flushed(ec, text_frames);
                                            });
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = handshake_time_limit;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, server_header); }));
        ws_.read_message_max(max_message_size);
        handshake_timer_.expires_after(handshake_time_limit);
        handshake_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->drop();
        });
        read_request();
    }

    // False while its backlog is above the limit (pongs count too): it comes
    // back to the server once the backlog has gone down.
    bool ready_for_text() {
        if (!ws_.next_layer().above_backlog_limit()) return true;
        waiting_for_room_ = true;
        return false;
    }

    // Sends one text. True when the session can take another one at once.
    bool send(NumberedText text) {
        if (closing_) return hand_back(std::move(text));
        // The stream writes the text from its place here, which stays put
        // until the text is confirmed or given back.
        unconfirmed_.push_back(std::move(text));
        if (!ws_.next_layer().append_text_frame(unconfirmed_.back().text)) {
            NumberedText refused = std::move(unconfirmed_.back());
            unconfirmed_.pop_back();
            return hand_back(std::move(refused));
        }
        last_number_ = unconfirmed_.back().number;
        if (!ws_.next_layer().above_backlog_limit()) return true;
        waiting_for_room_ = true;  // on_flushed makes it idle again
        return false;
    }

    // The number of the last text handed to this front end; 0 before the first.
    std::uint64_t last_number() const { return last_number_; }

private:
    // Bytes kept but not yet written beyond which the session takes no more
    // texts and reads nothing.
    static constexpr std::size_t max_backlog = 1 << 20;
    // The largest message a front end may send; it is discarded all the same.
    static constexpr std::size_t max_message_size = 64 * 1024;
    static constexpr auto handshake_time_limit = 10s;

    WriteBehindStream::socket_type& socket() { return ws_.next_layer().next_layer(); }

    // Whatever is under way ends with an error, and the session with it.
    void drop() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }

    void read_request() {
        request_.emplace();
        http::async_read(ws_.next_layer(), request_buffer_, *request_,
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->on_request(ec);
                         });
    }

    void on_request(const boost::system::error_code& ec) {
        if (ec) return;  // not an HTTP request: dropped, no line
        const Request& request = request_->get();
        if (auto reason = server_.origin_policy_.refusal(request)) return refuse(*reason, request);
        // Anything but a valid WebSocket opening handshake is refused here, with no line.
        ws_.async_accept(request, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->on_accept(ec);
        });
    }

    // 403, then the connection is closed.
    void refuse(const std::string& reason, const Request& request) {
        server_.report_refused(reason, header_or_none(request, http::field::origin),
                               header_or_none(request, http::field::host));
        auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request.version());
        response->set(http::field::server, server_header);
        response->set(http::field::content_type, "text/plain");
        response->set(http::field::connection, "close");
        response->body() = "Forbidden\n";
        response->prepare_payload();
        http::async_write(socket(), *response,
                          [self = shared_from_this(), response](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              self->socket().shutdown(tcp::socket::shutdown_send, ignored);
                              self->handshake_timer_.cancel();
                              self->drop();
                          });
    }

    void on_accept(const boost::system::error_code& ec) {
        handshake_timer_.cancel();
        request_.reset();
        request_buffer_ = {};
        if (ec) return;  // not a WebSocket opening handshake: refused, no line
        counted_ = server_.events_ != nullptr;
        if (counted_) server_.events_->frontend_connected(+1);
        do_read();
        server_.wsServerhandler(shared_from_this());
    }

    void do_read() {
        ws_.async_read_some(asio::buffer(discarded_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                self->on_read(ec);
                            });
    }

    void on_read(const boost::system::error_code& ec) {
        if (ec) return stop();
        if (ws_.next_layer().above_backlog_limit()) {
            reading_paused_ = true;  // on_flushed reads again
            return;
        }
        do_read();
    }

    void on_flushed(const boost::system::error_code& ec, std::size_t text_frames) {
        if (ec) {
            for (auto& text : unconfirmed_) server_.give_back(std::move(text));
            unconfirmed_.clear();
            return stop();
        }
        if (server_.events_) server_.events_->texts_delivered(std::min(text_frames, unconfirmed_.size()));
        for (; text_frames > 0 && !unconfirmed_.empty(); --text_frames) unconfirmed_.pop_front();
        if (ws_.next_layer().above_backlog_limit()) return;
        if (std::exchange(reading_paused_, false)) do_read();
        if (waiting_for_room_ && !closing_) {
            waiting_for_room_ = false;
            server_.idle(shared_from_this());
        }
    }

    // A text that this session cannot send goes back to the server.
    bool hand_back(NumberedText text) {
        server_.give_back(std::move(text));
        stop();
        return false;
    }

    // A closing or failed connection takes no more texts.
    void stop() {
        if (closing_) return;
        closing_ = true;
        if (counted_) server_.events_->frontend_connected(-1);
        server_.forget(this);
    }

    websocket::stream<WriteBehindStream> ws_;
    WebSocketServer& server_;
    asio::steady_timer handshake_timer_;
    std::optional<http::request_parser<http::empty_body>> request_;  // during the opening handshake
    beast::flat_buffer request_buffer_;
    std::array<char, 512> discarded_;  // what the front end sends, thrown away as it comes
    std::deque<NumberedText> unconfirmed_;  // oldest first
    std::uint64_t last_number_ = 0;
    bool closing_ = false;
    bool waiting_for_room_ = false;
    bool reading_paused_ = false;
    bool counted_ = false;  // among the front ends connected
};

WebSocketServer::WebSocketServer(asio::io_context& loop, std::string host, Port port, TextQueue& webserverOutQueue,
                                 const OriginPolicy& origin_policy, Events* events)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      webserverOutQueue(webserverOutQueue),
      events_(events),
      origin_policy_(origin_policy) {
    webserverOutQueue.watch_growth(queue_report_threshold, [](QueueGrowth::Change change, QueueLevel level) {
        print_error_line("- WebSocket Proxy Server Queue : " + std::to_string(level.texts) + " texts, " +
                         std::to_string(level.bytes) + " bytes wait for front ends" +
                         (change == QueueGrowth::Change::grew ? " (over 64 MiB: front ends do not keep up)"
                                                              : " (back under 64 MiB)"));
    });
}

WebSocketServer::~WebSocketServer() {
    webserverOutQueue.set_listener(nullptr);
    loop_.stop();
    join();
}

void WebSocketServer::run() {
    if (const auto ec = listener_.open(host_, port_)) {
        print_error_line("- WebSocket Proxy Server Error : cannot listen on " + host_ + ":" +
                         std::to_string(port_) + ": " + ec.message());
        return;
    }
    webserverOutQueue.set_listener([this] { wake(); });
    listener_.start([this](Listener::socket_type socket) {
        std::make_shared<FrontEndSession>(std::move(socket), *this)->start();
    });
    loop_.run();
}

void WebSocketServer::report_refused(const std::string& reason, const std::string& origin, const std::string& host) {
    refusals_("- WebSocket Proxy Server Refused : " + reason + ": Origin " + origin + ", Host " + host);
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
    for (bool handed_out = true; handed_out && !idle_.empty();) {
        handed_out = false;
        // One round: each idle front end in turn, back to the end of the line.
        for (std::size_t turns = idle_.size(); turns > 0 && !idle_.empty(); --turns) {
            auto session = std::move(idle_.front());
            idle_.pop_front();
            if (!session->ready_for_text()) continue;
            auto text = next_text_for(*session);
            if (!text) {
                idle_.push_back(std::move(session));
                continue;
            }
            handed_out = true;
            if (session->send(std::move(*text))) idle_.push_back(std::move(session));
        }
    }
}

std::optional<NumberedText> WebSocketServer::next_text_for(const FrontEndSession& session) {
    if (!given_back_.empty())
        if (auto text = given_back_.take_after(session.last_number())) return text;
    if (taken_.empty()) webserverOutQueue.take_batch(taken_, batch_bytes);
    if (taken_.empty()) return std::nullopt;
    NumberedText text{++texts_taken_, std::move(taken_.front())};
    taken_.pop_front();
    return text;
}

void WebSocketServer::wsServerhandler(std::shared_ptr<FrontEndSession> session) {
    print_line("- WebSocket Proxy Server Started");
    idle(std::move(session));
}

void WebSocketServer::idle(std::shared_ptr<FrontEndSession> session) {
    idle_.push_back(std::move(session));
    share_out();
}

void WebSocketServer::give_back(NumberedText text) { given_back_.add(std::move(text)); }

void WebSocketServer::forget(const FrontEndSession* session) {
    std::erase_if(idle_, [session](const auto& entry) { return entry.get() == session; });
    share_out();  // a text given back goes out at once if a front end may take it
}

}  // namespace webproxy
