#include "links/websocket_client.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "core/console.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto first_retry_delay = 50ms;
constexpr auto longest_retry_delay = 1000ms;
// A back end that accepts the connection but never answers the opening
// handshake counts as a failed attempt once this has passed.
constexpr auto handshake_time_limit = std::chrono::seconds(10);
// How long the back end has, once the closing has started, to close its end.
constexpr auto closing_time_limit = std::chrono::seconds(5);

}  // namespace

WebSocketClient::WebSocketClient(std::string host, Port port, TextHandler handler, Event& evnt, Events* events)
    : host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      evnt(evnt),
      events_(events),
      retry_delay_(first_retry_delay) {}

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
    error_code ec;
    const auto address = asio::ip::make_address_v4(host_, ec);
    if (ec) {
        // Not worth trying again: the address itself is unusable.
        onError(socket_, ec.message());
        return onClose(socket_);
    }
    socket_ = WebSocket(io_);
    buffer_.clear();
    outgoing_.clear();
    reader_.emplace(ClientHandshake(host_ + ":" + std::to_string(port_), "/"), max_message_size);
    stage_ = Stage::connecting;
    socket_.async_connect({address, port_}, [this](const error_code& ec) {
        if (ec) return on_connect_failed(ec);
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        start_handshake();
    });
}

// Only the opening handshake is timed: once open, the back end may stay
// silent for any time. The request goes out, then the answer is read like
// the frames after it (read()).
void WebSocketClient::start_handshake() {
    stage_ = Stage::handshaking;
    timer_.expires_after(handshake_time_limit);
    timer_.async_wait([this](const error_code& ec) {
        if (ec || stage_ != Stage::handshaking) return;
        on_connect_failed(beast::error::timeout);  // what is under way ends, unheard
    });
    http::async_write(socket_, reader_->handshake().request(), [this](const error_code& ec, std::size_t) {
        if (stage_ != Stage::handshaking) return;
        if (ec) return on_connect_failed(ec);
        read();
    });
}

// A back end that is not there yet at start is tried again, up to a second
// apart, so the proxy opens the connection as soon as it can. The first
// failure prints the error and disconnected lines; later ones at most one line
// a minute, so the console says why nothing happens without filling up.
void WebSocketClient::on_connect_failed(const error_code& ec) {
    if (events_)
        events_->backend_connection_attempt(ec == asio::error::connection_refused ? ConnectionAttempt::refused
                                                                                  : ConnectionAttempt::failed);
    close_socket();
    stage_ = Stage::retrying;
    if (++failed_attempts_ == 1) {
        retry_reports_.allow();
        onError(socket_, ec.message());
        onClose(socket_);
    } else if (retry_reports_.allow()) {
        onError(socket_, ec.message() + " (still trying " + uri_ + ", " + std::to_string(failed_attempts_) +
                             " attempts so far)");
    }
    timer_.expires_after(retry_delay_);
    retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, longest_retry_delay);
    timer_.async_wait([this](const error_code& ec) {
        if (!ec) connect();
    });
}

// Reads into the one buffer, then acts on what it holds: the opening
// handshake's answer, and the frames that came with it or after it.
void WebSocketClient::read() {
    socket_.async_read_some(buffer_.prepare(block_size), [this](const error_code& ec, std::size_t size) {
        if (stage_ != Stage::handshaking && stage_ != Stage::open) return;  // already ended
        if (ec) return on_read_failed(ec);
        if (events_) events_->backend_bytes_received(size);
        buffer_.commit(size);
        if (handle_bytes()) return read();
        if (stage_ == Stage::closing) drain();
    });
}

void WebSocketClient::on_read_failed(const error_code& ec) {
    if (stage_ == Stage::handshaking)
        return on_connect_failed(ec == asio::error::eof ? reader_->answer_cut_short() : ec);
    // The connection broke: nothing more can come, and the proxy's end is closed too.
    close_socket();
    onError(socket_, ec.message());
    onClose(socket_);  // the worker ends: nothing is left to run
}

bool WebSocketClient::handle_bytes() {
    const auto data = buffer_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    bool reading = true;
    while (reading) {
        auto event = reader_->next(bytes);
        if (!event) break;
        reading = handle(*event);
    }
    buffer_.consume(data.size() - bytes.size());
    return reading;
}

bool WebSocketClient::handle(BackEndEvent& event) {
    if (auto* frame = std::get_if<FrameEvent>(&event)) return handle(*frame);
    if (const error_code error = std::get<HandshakeOutcome>(event).error) {
        on_connect_failed(error);
        return false;
    }
    stage_ = Stage::open;
    timer_.cancel();
    onOpen(socket_);
    return true;
}

bool WebSocketClient::handle(FrameEvent& event) {
    switch (event.kind) {
    case FrameEvent::Kind::text:
        onMessage(socket_, std::move(event.payload));
        return true;
    case FrameEvent::Kind::binary:  // no part of the back end's protocol: skipped
    case FrameEvent::Kind::pong:
        return true;
    case FrameEvent::Kind::ping:
        answer_ping(event.payload);
        return true;
    case FrameEvent::Kind::close:
        end_connection(event.code);
        onClose(socket_);
        return false;
    case FrameEvent::Kind::fault:
        onError(socket_, event.error.message());
        end_connection(event.code);
        onClose(socket_);
        return false;
    }
    return false;
}

// Behind the frame being written at most one pong waits, for the latest
// ping (the protocol lets a peer answer only the latest): a back end that
// sends pings and never reads costs one waiting pong, not one per ping. Only
// pongs wait behind another frame while the connection is open; the close
// comes last.
void WebSocketClient::answer_ping(std::string_view payload) {
    if (outgoing_.size() > 1) {
        outgoing_.back().payload = payload;
        return;
    }
    send_control_frame(Opcode::pong, payload);
}

void WebSocketClient::send_control_frame(Opcode opcode, std::string_view payload) {
    outgoing_.push_back({opcode, std::string(payload)});
    if (outgoing_.size() == 1) write_next();
}

// A client's frames are masked, each with a fresh key.
void WebSocketClient::write_next() {
    writing_ = make_frame(outgoing_.front().opcode, outgoing_.front().payload, new_masking_key());
    asio::async_write(socket_, asio::buffer(writing_), [this](const error_code& ec, std::size_t) {
        if (stage_ == Stage::ended) return;
        outgoing_.pop_front();
        if (ec) outgoing_.clear();
        if (!outgoing_.empty()) write_next();
    });
}

// The answer to the back end's close, or the close that says why the proxy
// ends the connection. The server closes the TCP connection first: the
// proxy's end stays open until the back end has closed its own, for the
// closing time limit at most, counted from here whether or not the close
// could be written (a back end that does not read may hold it up for ever
// behind a pong). At the limit the connection is reset: nothing the back end
// left unread keeps the socket alive.
void WebSocketClient::end_connection(std::uint16_t code) {
    stage_ = Stage::closing;
    timer_.expires_after(closing_time_limit);
    timer_.async_wait([this](const error_code& ec) {
        if (ec) return;
        error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        close_socket();
    });
    send_control_frame(Opcode::close, close_payload(code));
}

// While closing, the back end's bytes are read and dropped until it ends the
// connection; the proxy's end is closed then.
void WebSocketClient::drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(block_size), [this](const error_code& ec, std::size_t) {
        if (!ec) return drain();
        timer_.cancel();
        close_socket();
    });
}

void WebSocketClient::close_socket() {
    stage_ = Stage::ended;
    error_code ignored;
    socket_.close(ignored);
}

void WebSocketClient::onOpen(WebSocket&) {
    if (events_) {
        events_->backend_connection_attempt(ConnectionAttempt::opened);
        events_->backend_connected(true);
    }
    print_line("- WebSocket Proxy Client Connected");
    evnt.set();
}

void WebSocketClient::onMessage(WebSocket& ws, std::string msg) {
    try {
        handler_(std::move(msg));
    } catch (const std::exception& error) {
        onError(ws, error.what());
    } catch (...) {
        onError(ws, "unknown error while handling a message");
    }
}

void WebSocketClient::onError(WebSocket&, std::string_view msg) {
    LineSink{write_console_line, events_}("- WebSocket Proxy Client Raise Error : " + std::string(msg));
}

void WebSocketClient::onClose(WebSocket&) {
    if (events_) events_->backend_connected(false);
    print_line("- WebSocket Proxy Client Disconnected");
}

}  // namespace webproxy
