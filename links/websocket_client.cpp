#include "links/websocket_client.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <exception>

#include "formats/console.hpp"
#include "processing/metrics.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto first_retry_delay = 50ms;
constexpr auto longest_retry_delay = 1000ms;
// A back end that accepts the connection but never answers the opening
// handshake counts as a failed attempt once this has passed.
constexpr auto handshake_time_limit = std::chrono::seconds(10);
// How long the back end has to close its end once the proxy's close has gone out.
constexpr auto closing_time_limit = std::chrono::seconds(5);

}  // namespace

WebSocketClient::WebSocketClient(std::string host, Port port, Router& router, Event& evnt)
    : host_(std::move(host)), port_(port), router_(router), evnt(evnt), retry_delay_(first_retry_delay) {}

WebSocketClient::~WebSocketClient() {
    io_.stop();
    join();
}

void WebSocketClient::run() {
    uri_ = "ws://" + host_ + ":" + std::to_string(port_) + "/";
    connect();
    io_.run();
}

void WebSocketClient::connect() {
    ws_.emplace(io_);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host_, ec);
    if (ec) {
        // Not worth trying again: the address itself is unusable.
        onError(*ws_, ec.message());
        return onClose(*ws_);
    }
    ws_->next_layer().next_layer().async_connect({address, port_}, [this](const boost::system::error_code& ec) {
        if (ec) return on_connect_failed(ec);
        boost::system::error_code ignored;
        ws_->next_layer().next_layer().set_option(tcp::no_delay(true), ignored);
        // Only the opening handshake is timed: once open, the back end may stay silent for any time.
        ws_->set_option(websocket::stream_base::timeout{handshake_time_limit, websocket::stream_base::none(), false});
        ws_->async_handshake(host_ + ":" + std::to_string(port_), "/", [this](const boost::system::error_code& ec) {
            if (ec) return on_connect_failed(ec);
            onOpen(*ws_);
            read_frames();
        });
    });
}

// A back end that is not there yet at start is tried again, up to a second
// apart, so the proxy opens the connection as soon as it can. The first
// failure prints the error and disconnected lines; later ones at most one line
// a minute, so the console says why nothing happens without filling up.
void WebSocketClient::on_connect_failed(const boost::system::error_code& ec) {
    if (++failed_attempts_ == 1) {
        retry_reports_.allow();
        onError(*ws_, ec.message());
        onClose(*ws_);
    } else if (retry_reports_.allow()) {
        onError(*ws_, ec.message() + " (still trying " + uri_ + ", " + std::to_string(failed_attempts_) +
                          " attempts so far)");
    }
    retry_timer_.expires_after(retry_delay_);
    retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, longest_retry_delay);
    retry_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) connect();
    });
}

// The back end's frames are read from the stream's read-ahead block, those
// that came with the opening handshake's response first, then block by block.
void WebSocketClient::read_frames() {
    if (!handle_frames()) return;
    auto& ahead = ws_->next_layer().ahead();
    ws_->next_layer().next_layer().async_read_some(
        ahead.prepare(ReadAheadStream::block_size), [this](const boost::system::error_code& ec, std::size_t size) {
            if (ec) {
                onError(*ws_, ec.message());
                return onClose(*ws_);  // the worker ends: nothing is left to run
            }
            ws_->next_layer().ahead().commit(size);
            read_frames();
        });
}

bool WebSocketClient::handle_frames() {
    auto& ahead = ws_->next_layer().ahead();
    const auto data = ahead.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    bool open = true;
    while (open) {
        auto event = frames_.next(bytes);
        if (!event) break;
        open = handle(*event);
    }
    ahead.consume(data.size() - bytes.size());
    return open;
}

bool WebSocketClient::handle(FrameEvent& event) {
    switch (event.kind) {
    case FrameEvent::Kind::text:
        onMessage(*ws_, std::move(event.payload));
        return true;
    case FrameEvent::Kind::binary:  // no part of the back end's protocol: skipped
    case FrameEvent::Kind::pong:
        return true;
    case FrameEvent::Kind::ping:
        send_control_frame(0xA, event.payload);
        return true;
    case FrameEvent::Kind::close:
        end_connection(event.code);
        onClose(*ws_);
        return false;
    case FrameEvent::Kind::fault:
        onError(*ws_, event.error.message());
        end_connection(event.code);
        onClose(*ws_);
        return false;
    }
    return false;
}

// A client's frames are masked, with a fresh key each.
void WebSocketClient::send_control_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    const std::uint32_t key = masks_();
    for (int i = 0; i < 4; ++i) frame += static_cast<char>(key >> (8 * i));
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ frame[2 + i % 4]);
    outgoing_.push_back(std::move(frame));
    if (outgoing_.size() == 1) write_next();
}

void WebSocketClient::write_next() {
    asio::async_write(ws_->next_layer().next_layer(), asio::buffer(outgoing_.front()),
                      [this](const boost::system::error_code& ec, std::size_t) {
                          outgoing_.pop_front();
                          if (ec) outgoing_.clear();
                          if (!outgoing_.empty()) return write_next();
                          if (ended_) finish_closing();
                      });
}

// As a WebSocket client does once the close has gone out: no more sending,
// and the back end's bytes are read (and dropped) until it closes its end.
// Closing at once could reset the connection and lose the close on its way.
void WebSocketClient::finish_closing() {
    auto& socket = ws_->next_layer().next_layer();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    retry_timer_.expires_after(closing_time_limit);
    retry_timer_.async_wait([this](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) ws_->next_layer().next_layer().close(ignored);
    });
    drain();
}

void WebSocketClient::drain() {
    auto& ahead = ws_->next_layer().ahead();
    ahead.clear();
    ws_->next_layer().next_layer().async_read_some(
        ahead.prepare(ReadAheadStream::block_size), [this](const boost::system::error_code& ec, std::size_t) {
            if (!ec) return drain();
            boost::system::error_code ignored;
            retry_timer_.cancel();
            ws_->next_layer().next_layer().close(ignored);
        });
}

// The answer to the back end's close, or the close that says why the proxy
// ends the connection; the socket closes once it has gone out.
void WebSocketClient::end_connection(std::uint16_t close_code) {
    ended_ = true;
    const char code[2] = {static_cast<char>(close_code >> 8), static_cast<char>(close_code & 0xFF)};
    send_control_frame(0x8, close_code == 1005 ? std::string_view() : std::string_view(code, 2));
}

void WebSocketClient::set_metrics(Metrics& metrics) { metrics_ = &metrics; }

void WebSocketClient::onOpen(WebSocket&) {
    if (metrics_) metrics_->backend_connected(true);
    print_line("- WebSocket Proxy Client Connected");
    evnt.set();
}

void WebSocketClient::onMessage(WebSocket& ws, std::string msg) {
    try {
        router_.onMessage(std::move(msg));
    } catch (const UnreadableRawResult& error) {
        if (metrics_) metrics_->message_error(MessageError::parse);
        onError(ws, error.what());
    } catch (const std::exception& error) {
        if (metrics_) metrics_->message_error(MessageError::handling);
        onError(ws, error.what());
    } catch (...) {
        if (metrics_) metrics_->message_error(MessageError::handling);
        onError(ws, "unknown error while handling a message");
    }
}

void WebSocketClient::onError(WebSocket&, std::string_view msg) {
    const std::string line = "- WebSocket Proxy Client Raise Error : " + std::string(msg);
    print_line(line);
    if (metrics_) metrics_->note_line(line);
}

void WebSocketClient::onClose(WebSocket&) {
    if (metrics_) metrics_->backend_connected(false);
    print_line("- WebSocket Proxy Client Disconnected");
}

}  // namespace webproxy
