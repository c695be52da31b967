/*
 * Plays a WebSocket server that breaks off in the middle of a fragmented message. The constructor
 * binds the port on the caller's thread, so a client may connect as soon as it returns, and one
 * thread then does the accept and the writes. finished() joins that thread before it reads the
 * outcome, and the destructor goes through it too, so Impl outlives the thread that uses it.
 */
#include "tests/support/cutting_back_end.hpp"

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <thread>

#include "tests/support/connection_reset.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/tcp_queues.hpp"

namespace webproxy::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct CuttingBackEnd::Impl {
    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<bool> dropped = false;
    std::thread thread;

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
            // For a cut of 10 bytes third is 3: bytes 0 to 2 and 3 to 5 go out with fin false, the
            // last 4 are not sent, and the message stays open.
            const std::size_t third = cut.size() / 3;
            ws.write_some(false, asio::buffer(cut.substr(0, third)));
            ws.write_some(false, asio::buffer(cut.substr(third, third)));
            // Dropped once the proxy has read both frames: a reset throws
            // away what its system holds unread.
            poll_until([&] { return read_by_peer(ws.next_layer()); }, std::chrono::seconds(10));
            drop(ws.next_layer());
            impl->dropped = true;
        } catch (const std::exception&) {
        }
    });
}

CuttingBackEnd::~CuttingBackEnd() { finished(); }

bool CuttingBackEnd::finished() {
    if (impl_->thread.joinable()) impl_->thread.join();
    return impl_->dropped;
}

}  // namespace webproxy::test
