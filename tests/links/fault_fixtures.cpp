#include "tests/links/fault_fixtures.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <thread>

namespace webproxy::test::fault {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Closes with RST: a zero linger time drops what is unsent and skips FIN.
void drop(tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace

struct RawFrontEnd::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    unsigned short port = 0;
};

RawFrontEnd::RawFrontEnd(unsigned short port, int receive_buffer) : impl_(std::make_unique<Impl>()) {
    auto& socket = impl_->ws.next_layer();
    // The front-end server starts listening on its own thread, possibly just
    // after the back-end link has connected: a refusal is tried again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        socket.open(tcp::v4());
        // Set before connecting, because TCP settles its window scaling in the opening segments.
        if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        beast::error_code ec;
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (!ec) break;
        // The next round opens the socket again, which fails on one still open. This overload
        // leaves ec alone, so the connect error can still be tested below.
        socket.close();
        if (ec != asio::error::connection_refused || std::chrono::steady_clock::now() >= deadline)
            throw beast::system_error(ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->port = port;
}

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
    // The limit of 1 takes at most one payload byte per call, so a large message stays mostly
    // unread.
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
    // Unlike a close, this keeps the descriptor valid while the other thread's read returns with
    // an error.
    impl_->ws.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
}

struct CuttingBackEnd::Impl {
    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<bool> dropped = false;
    std::thread thread;

    // The acceptor binds and listens here, so clients can connect before the thread reaches
    // accept().
    explicit Impl(unsigned short port) : acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), port}) {}
};

CuttingBackEnd::CuttingBackEnd(unsigned short port, std::string whole, std::string cut)
    : impl_(std::make_unique<Impl>(port)) {
    impl_->thread = std::thread([impl = impl_.get(), whole = std::move(whole), cut = std::move(cut)] {
        try {
            websocket::stream<tcp::socket> ws(impl->acceptor.accept());
            ws.accept();
            ws.text(true);
            ws.write(asio::buffer(whole));
            // With 10 bytes, third is 3: bytes 0 to 2 and 3 to 5 go out, both with fin false, and
            // the last 4 are never sent, so the message stays incomplete.
            const std::size_t third = cut.size() / 3;
            ws.write_some(false, asio::buffer(cut.substr(0, third)));
            ws.write_some(false, asio::buffer(cut.substr(third, third)));
            // Gives the frames time to leave, since the zero linger time discards whatever is
            // still unsent.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            drop(ws.next_layer());
            impl->dropped = true;
        } catch (const std::exception&) {
        }
    });
}

CuttingBackEnd::~CuttingBackEnd() { finished(); }

bool CuttingBackEnd::finished() {
    // The destructor calls this too, so a second call must skip the join. Joining before impl_ is
    // destroyed keeps the thread's raw pointer valid.
    if (impl_->thread.joinable()) impl_->thread.join();
    return impl_->dropped;
}

}  // namespace webproxy::test::fault
