/*
 * Drives one WebSocket connection with blocking calls on the caller's thread. The constructor
 * makes the TCP connection only, so a test can either go on with the opening handshake or write
 * its own bytes instead. Calls that speak WebSocket go through the Beast stream, while raw bytes,
 * socket options and abrupt endings go to the TCP socket beneath it.
 */
#include "tests/support/raw_front_end.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>

#include "tests/support/connection_reset.hpp"
#include "tests/support/poll.hpp"

namespace webproxy::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct RawFrontEnd::Impl {
    // Declared before ws, which is built from it and has to be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    unsigned short port = 0;
};

RawFrontEnd::RawFrontEnd(unsigned short port, int receive_buffer) : impl_(std::make_unique<Impl>()) {
    auto& socket = impl_->ws.next_layer();
    // The front-end server starts listening on its own thread, possibly just
    // after the back-end link has connected: a refusal is tried again.
    beast::error_code ec;
    poll_until(
        [&] {
            // A failed connect leaves the socket open, so each further attempt starts again from a
            // new descriptor.
            if (socket.is_open()) socket.close();
            socket.open(tcp::v4());
            // Set before connect, because TCP settles its window scaling while the connection is
            // being opened.
            if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
            ec = {};
            socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
            // Success and errors other than a refusal both end the polling; the check of ec
            // afterwards tells them apart.
            return ec != asio::error::connection_refused;
        },
        std::chrono::seconds(5));
    if (ec) throw beast::system_error(ec);
    impl_->port = port;
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
RawFrontEnd::~RawFrontEnd() = default;

void RawFrontEnd::handshake() { impl_->ws.handshake("127.0.0.1:" + std::to_string(impl_->port), "/"); }

void RawFrontEnd::write_raw(std::string_view bytes) { asio::write(impl_->ws.next_layer(), asio::buffer(bytes)); }

std::string RawFrontEnd::read() {
    impl_->buffer.clear();
    impl_->ws.read(impl_->buffer);
    return beast::buffers_to_string(impl_->buffer.data());
}

void RawFrontEnd::read_some() {
    impl_->buffer.clear();
    // The limit of 1 takes at most one payload byte, so a following read() returns just the rest
    // of that message.
    impl_->ws.read_some(impl_->buffer, 1);
}

void RawFrontEnd::send(std::string_view text) { impl_->ws.write(asio::buffer(text)); }

void RawFrontEnd::close() {
    beast::error_code ignored;
    impl_->ws.close(websocket::close_code::normal, ignored);
}

void RawFrontEnd::reset() { drop(impl_->ws.next_layer()); }

void RawFrontEnd::close_tcp() {
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
}

void RawFrontEnd::shutdown() {
    beast::error_code ignored;
    // The descriptor stays open, unlike in close_tcp(), so the blocked read ends while its socket
    // is still valid.
    impl_->ws.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
}

void RawFrontEnd::delay_acknowledgements() {
    const int off = 0;
    ::setsockopt(impl_->ws.next_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
}

int RawFrontEnd::receive_buffer_size() {
    // Asio halves what the system reports, to give back what was asked.
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(impl_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
}

std::size_t RawFrontEnd::unread_bytes() {
    beast::error_code ec;
    const std::size_t bytes = impl_->ws.next_layer().available(ec);
    return ec ? 0 : bytes;
}

}  // namespace webproxy::test
