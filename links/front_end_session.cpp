#include "links/front_end_session.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

#include "links/client_handshake.hpp"
#include "links/listener.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string header_or_none(const http::request<http::empty_body>& request, http::field field) {
    const auto it = request.find(field);
    return it == request.end() ? "(none)" : "'" + printable_header(it->value()) + "'";
}

}  // namespace

FrontEndSession::FrontEndSession(WriteBehindStream::socket_type socket, const OriginPolicy& origin_policy,
                                 Server& server, Events* events)
    : ws_(std::move(socket)),
      origin_policy_(origin_policy),
      server_(server),
      events_(events),
      handshake_timer_(ws_.get_executor()),
      confirm_timer_(ws_.get_executor()) {}

void FrontEndSession::start() {
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    socket().set_option(asio::socket_base::send_buffer_size(send_buffer_size), ignored);
    ws_.next_layer().set_backlog_limit(max_backlog);
    ws_.next_layer().set_open_test([this] { return ws_.is_open(); });
    ws_.next_layer().set_flush_listener(weak_from_this(),
                                        [this](const boost::system::error_code& ec, std::size_t bytes) {
                                            on_flushed(ec, bytes);
                                        });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = handshake_time_limit;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, server_header); }));
    ws_.read_message_max(max_message_size);
    handshake_timer_.expires_after(handshake_time_limit);
    // A timer that expired in the same turn as the handshake completed has
    // its handler queued already, which the cancel cannot take back: the
    // handshake's outcome, once known, decides.
    handshake_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock(); self && !ec && !self->handshake_over_) {
            self->count_refusal(FrontEndRefusal::timeout);
            self->drop();
        }
    });
    read_request();
}

bool FrontEndSession::send(NumberedText text) {
    if (closing_) return hand_back(std::move(text));
    // The stream writes the text from its place here, which stays put
    // until the text is confirmed or given back.
    unconfirmed_.push_back({std::move(text)});
    if (!ws_.next_layer().append_text_frame(unconfirmed_.back().text.text)) {
        NumberedText refused = std::move(unconfirmed_.back().text);
        unconfirmed_.pop_back();
        return hand_back(std::move(refused));
    }
    unconfirmed_.back().end = ws_.next_layer().appended();
    last_number_ = unconfirmed_.back().text.number;
    if (ready_for_text()) return true;
    wait_for_room();  // on_flushed makes it idle again
    return false;
}

// Whatever is under way ends with an error, and the session with it.
void FrontEndSession::drop() {
    boost::system::error_code ignored;
    socket().close(ignored);
}

void FrontEndSession::read_request() {
    request_.emplace();
    http::async_read(ws_.next_layer(), request_buffer_, *request_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                         self->on_request(ec);
                     });
}

void FrontEndSession::on_request(const boost::system::error_code& ec) {
    if (ec) {
        // Not an HTTP request: dropped, no line. A connection closed before
        // it sent anything (a port probe) is not counted.
        if (ec != http::error::end_of_stream) count_refusal(FrontEndRefusal::not_websocket);
        return;
    }
    const Request& request = request_->get();
    if (auto reason = OriginPolicy::host_refusal(request)) return refuse(FrontEndRefusal::host, *reason, request);
    if (auto reason = origin_policy_.refusal(request)) return refuse(FrontEndRefusal::origin, *reason, request);
    // Beast checks the key's length only.
    const auto key = request[http::field::sec_websocket_key];
    if (websocket::is_upgrade(request) && !is_websocket_key(std::string_view(key.data(), key.size()))) {
        count_refusal(FrontEndRefusal::not_websocket);
        return answer_and_close(http::status::bad_request, "Bad Request\n", request);
    }
    // Anything but a valid WebSocket opening handshake is refused here, with no line.
    ws_.async_accept(request, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_accept(ec);
    });
}

// 403, then the connection is closed.
void FrontEndSession::refuse(FrontEndRefusal kind, const std::string& reason, const Request& request) {
    count_refusal(kind);
    server_.report_refused(reason, header_or_none(request, http::field::origin),
                           header_or_none(request, http::field::host));
    answer_and_close(http::status::forbidden, "Forbidden\n", request);
}

void FrontEndSession::answer_and_close(http::status status, const char* body, const Request& request) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, server_header);
    response->set(http::field::content_type, "text/plain");
    response->set(http::field::connection, "close");
    response->body() = body;
    response->prepare_payload();
    http::async_write(socket(), *response,
                      [self = shared_from_this(), response](const boost::system::error_code&, std::size_t) {
                          boost::system::error_code ignored;
                          self->socket().shutdown(tcp::socket::shutdown_send, ignored);
                          self->handshake_timer_.cancel();
                          self->drop();
                      });
}

void FrontEndSession::count_refusal(FrontEndRefusal reason) {
    if (!events_ || std::exchange(refusal_counted_, true)) return;
    events_->frontend_refused(reason);
}

void FrontEndSession::on_accept(const boost::system::error_code& ec) {
    handshake_over_ = true;
    handshake_timer_.cancel();
    request_.reset();
    request_buffer_ = {};
    if (ec) {  // not a WebSocket opening handshake: refused, no line
        count_refusal(FrontEndRefusal::not_websocket);
        return;
    }
    counted_ = events_ != nullptr;
    if (counted_) events_->frontend_connected(+1);
    do_read();
    server_.wsServerhandler(shared_from_this());
}

void FrontEndSession::do_read() {
    ws_.async_read_some(asio::buffer(discarded_),
                        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->on_read(ec);
                        });
}

void FrontEndSession::on_read(const boost::system::error_code& ec) {
    if (ec) return finish(ec);
    if (ws_.next_layer().above_backlog_limit()) {
        reading_paused_ = true;  // on_flushed reads again
        return;
    }
    do_read();
}

// The bytes are counted as written; the texts once the front end's system
// has acknowledged them (confirm).
void FrontEndSession::on_flushed(const boost::system::error_code& ec, std::size_t bytes) {
    if (finished_) return;
    if (ec) return finish(ec);
    if (events_ && bytes > 0) events_->texts_delivered(0, bytes);
    if (ws_.next_layer().written() - confirmed_at_ >= confirm_bytes) confirm();
    confirm_later();
    if (ws_.next_layer().above_backlog_limit()) return;
    if (std::exchange(reading_paused_, false)) do_read();
    if (waiting_for_room_ && !closing_) {
        waiting_for_room_ = false;
        server_.idle(shared_from_this());
    }
}

void FrontEndSession::confirm() {
    confirmed_at_ = ws_.next_layer().written();
    confirm_up_to(ws_.next_layer().acknowledged());
}

void FrontEndSession::confirm_up_to(std::uint64_t delivered) {
    std::size_t confirmed = 0;
    for (; !unconfirmed_.empty() && unconfirmed_.front().end <= delivered; ++confirmed) unconfirmed_.pop_front();
    if (events_ && confirmed > 0) events_->texts_delivered(confirmed, 0);
}

void FrontEndSession::confirm_later() {
    if (confirm_timer_armed_ || unconfirmed_.empty()) return;
    confirm_timer_armed_ = true;
    confirm_timer_.expires_after(confirm_interval);
    confirm_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self || ec || self->finished_) return;
        self->confirm_timer_armed_ = false;
        self->confirm();
        self->confirm_later();
    });
}

// The front end's close arrives before Beast answers it: the texts kept
// behind the frames already being written would go out before that answer,
// to a front end that has stopped taking them.
void FrontEndSession::on_control(websocket::frame_type kind) {
    if (kind != websocket::frame_type::close) return;
    for (std::size_t dropped = ws_.next_layer().drop_kept_texts(); dropped > 0; --dropped) {
        server_.give_back(std::move(unconfirmed_.back().text));
        unconfirmed_.pop_back();
    }
    stop();
}

// A text that this session cannot send goes back to the server.
bool FrontEndSession::hand_back(NumberedText text) {
    server_.give_back(std::move(text));
    stop();
    return false;
}

// A closing or failed connection takes no more texts.
void FrontEndSession::stop() {
    if (closing_) return;
    closing_ = true;
    if (counted_) events_->frontend_connected(-1);
    server_.forget(this);
}

void FrontEndSession::finish(const boost::system::error_code& ec) {
    if (std::exchange(finished_, true)) return;
    confirm_timer_.cancel();
    // A front end that resets may have read bytes that its system had not yet
    // acknowledged (acknowledgements are delayed): every text sent on to its
    // system counts as delivered, so that none reaches a front end twice. A
    // front end that ends its side (FIN, the closing handshake) acknowledged
    // with it everything its system had received.
    const bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                       ws_.next_layer().reset_by_peer();
    confirm_up_to(reset ? ws_.next_layer().sent() : ws_.next_layer().acknowledged());
    if (!unconfirmed_.empty()) {
        ws_.next_layer().abort();  // before the texts leave: the stream writes from them
        for (auto& unconfirmed : unconfirmed_) server_.give_back(std::move(unconfirmed.text));
        unconfirmed_.clear();
    }
    stop();
}

}  // namespace webproxy
