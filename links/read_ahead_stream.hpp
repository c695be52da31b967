#pragma once
// A TCP stream for the back-end connection that reads ahead: each socket read
// takes as much as the kernel holds, up to a large block, and the WebSocket
// stream above it is served from that block. The WebSocket reader asks for a
// frame header and then the rest of each frame separately, and a back end
// that fragments its messages sends many small frames, so reading straight
// from the socket would cost several system calls per message.
//
// Every call must come from the socket's own event loop.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <utility>

namespace webproxy {

class ReadAheadStream {
public:
    // Of the event loop's own executor type: no type-erased executor is
    // copied on each step of the WebSocket stream's reading.
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using error_code = boost::system::error_code;

    // The most one socket read takes.
    static constexpr std::size_t block_size = 256 * 1024;

    template <class ExecutionContext>
    explicit ReadAheadStream(ExecutionContext& context) : socket_(context) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& buffers) {
                if (ahead_.size() > 0 || boost::asio::buffer_size(buffers) == 0) {
                    const std::size_t size = take(buffers);
                    return boost::asio::post(get_executor(),
                                             boost::beast::bind_front_handler(std::move(handler), error_code{}, size));
                }
                socket_.async_read_some(ahead_.prepare(block_size),
                                        [this, buffers, handler = std::move(handler)](const error_code& ec,
                                                                                      std::size_t size) mutable {
                                            ahead_.commit(size);
                                            std::move(handler)(ec, take(buffers));
                                        });
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    template <class MutableBufferSequence>
    std::size_t take(const MutableBufferSequence& buffers) {
        const std::size_t size = boost::asio::buffer_copy(buffers, ahead_.data());
        ahead_.consume(size);
        return size;
    }

    socket_type socket_;
    boost::beast::flat_buffer ahead_;
};

// The closing handshake's end is that of a plain socket.
inline void teardown(boost::beast::role_type role, ReadAheadStream& stream, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadStream& stream, TeardownHandler&& handler) {
    boost::beast::websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace webproxy
