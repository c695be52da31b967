#pragma once
// A TCP stream for the back-end connection that reads ahead: each socket read
// takes as much as the kernel holds, up to a large block. The WebSocket
// stream above it reads the opening handshake's response through it; the
// link then reads its frames itself from the same block (see
// frame_reader.hpp), so the frames that arrived with the response are kept
// here rather than handed to the WebSocket stream.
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
#include <string_view>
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

    // The bytes read and not handed to the WebSocket stream.
    boost::beast::flat_buffer& ahead() noexcept { return ahead_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& buffers) {
                if (can_hand_over() > 0 || boost::asio::buffer_size(buffers) == 0) {
                    const std::size_t size = take(buffers);
                    return boost::asio::post(get_executor(),
                                             boost::beast::bind_front_handler(std::move(handler), error_code{}, size));
                }
                read_then_take(std::move(handler), buffers);
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    static constexpr std::string_view header_end = "\r\n\r\n";

    template <class Handler, class MutableBufferSequence>
    void read_then_take(Handler&& handler, const MutableBufferSequence& buffers) {
        socket_.async_read_some(ahead_.prepare(block_size), [this, buffers, handler = std::move(handler)](
                                                                const error_code& ec, std::size_t size) mutable {
            ahead_.commit(size);
            // Only the start of the response's header end may be here yet.
            if (!ec && can_hand_over() == 0) return read_then_take(std::move(handler), buffers);
            std::move(handler)(ec, take(buffers));
        });
    }

    std::string_view ahead_bytes() const {
        const auto data = ahead_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    // Up to the end of the response's header while it is read, all after.
    std::size_t can_hand_over() const {
        const std::string_view bytes = ahead_bytes();
        if (!response_header_) return bytes.size();
        if (const auto end = bytes.find(header_end); end != std::string_view::npos) return end + header_end.size();
        return bytes.size() > header_end.size() - 1 ? bytes.size() - (header_end.size() - 1) : 0;
    }

    template <class MutableBufferSequence>
    std::size_t take(const MutableBufferSequence& buffers) {
        const std::size_t limit = can_hand_over();
        const bool header_ends = response_header_ && ahead_bytes().substr(0, limit).ends_with(header_end);
        const std::size_t size = boost::asio::buffer_copy(buffers, boost::asio::buffer(ahead_.data(), limit));
        ahead_.consume(size);
        if (header_ends && size == limit) response_header_ = false;
        return size;
    }

    socket_type socket_;
    boost::beast::flat_buffer ahead_;
    bool response_header_ = true;  // the opening handshake's response is being read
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
