#include "links/websocket_client.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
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
        ws_->read_message_max(max_message_size);
        // Only the opening handshake is timed: once open, the back end may stay silent for any time.
        ws_->set_option(websocket::stream_base::timeout{handshake_time_limit, websocket::stream_base::none(), false});
        ws_->async_handshake(host_ + ":" + std::to_string(port_), "/", [this](const boost::system::error_code& ec) {
            if (ec) return on_connect_failed(ec);
            onOpen(*ws_);
            do_read();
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

void WebSocketClient::do_read() {
    ws_->async_read(buffer_, [this](const boost::system::error_code& ec, std::size_t) { on_read(ec); });
}

void WebSocketClient::on_read(const boost::system::error_code& ec) {
    if (ec) {
        if (ec != websocket::error::closed) onError(*ws_, ec.message());
        return onClose(*ws_);  // the worker ends: nothing is left to run
    }
    // Binary messages are no part of the back end's protocol: skipped, the
    // connection stays open.
    if (ws_->got_text()) {
        const auto data = buffer_.data();  // one contiguous block in a flat_buffer
        onMessage(*ws_, std::string(static_cast<const char*>(data.data()), data.size()));
    }
    buffer_.clear();
    do_read();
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
