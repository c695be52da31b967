#pragma once
// A TCP stream for the front-end connections whose writes complete at once:
// the bytes are kept and go out together in the next single socket write.
// The WebSocket stream above it writes its own frames through it (opening
// handshake, pongs, the closing handshake), and the server appends its text
// frames directly, so a run of texts costs one system call instead of one
// each, and no event-loop round trip per text.
//
// While more bytes than the backlog limit wait, a write of the WebSocket
// stream's own frames (a pong, a close) completes only once the backlog is
// back within the limit: the stream's read, which waits for that write, stops
// too, so a peer that sends pings and never reads cannot make pongs pile up.
//
// Bytes are only known to have left once the write carrying them has
// succeeded. The owner learns, per write, how many text frames it carried and
// whether it failed, so that texts whose write failed can be handed on again.
// Every call must come from the socket's own event loop.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace webproxy {

class WriteBehindStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using error_code = boost::system::error_code;
    // Told after each flush: its outcome and the text frames it carried.
    using FlushListener = std::function<void(const error_code&, std::size_t text_frames)>;

    explicit WriteBehindStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }

    // owner: kept alive while a flush is under way.
    void set_flush_listener(std::weak_ptr<void> owner, FlushListener listener) {
        owner_ = std::move(owner);
        listener_ = std::move(listener);
    }

    // Bytes kept or being written, not yet known to have gone out.
    std::size_t backlog() const { return pending_.size() + in_flight_.size(); }
    bool above_backlog_limit() const { return backlog() > backlog_limit_; }
    void set_backlog_limit(std::size_t limit) { backlog_limit_ = limit; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& buffers) {
                if (!error_ && above_backlog_limit()) {
                    // Held until a flush brings the backlog down (or fails).
                    auto held = std::make_shared<decltype(handler)>(std::move(handler));
                    held_write_ = [this, held, buffers] { complete_write(std::move(*held), buffers); };
                    return;
                }
                complete_write(std::move(handler), buffers);
            },
            token, buffers);
    }

    // Appends one final text frame (server frames are not masked). False when
    // the connection has failed or the closing handshake has begun: the text
    // was not taken.
    bool append_text_frame(std::string_view text) {
        if (error_ || close_sent_) return false;
        unsigned char header[10] = {0x81};
        std::size_t header_size = 2;
        if (text.size() < 126) {
            header[1] = static_cast<unsigned char>(text.size());
        } else if (text.size() <= 0xFFFF) {
            header[1] = 126;
            header_size = 4;
        } else {
            header[1] = 127;
            header_size = 10;
        }
        for (std::size_t i = header_size - 1, size = text.size(); i >= 2; --i, size >>= 8)
            header[i] = static_cast<unsigned char>(size & 0xFF);
        pending_.append(reinterpret_cast<const char*>(header), header_size);
        pending_.append(text);
        ++pending_text_frames_;
        flush();
        return true;
    }

    // Runs after everything kept has been written (or writing has failed).
    void when_drained(std::function<void()> next) {
        if (!flushing_ && pending_.empty()) return next();
        after_drain_ = std::move(next);
    }

private:
    template <class Handler, class ConstBufferSequence>
    void complete_write(Handler&& handler, const ConstBufferSequence& buffers) {
        const error_code ec = error_;
        const std::size_t size = ec ? 0 : keep(buffers);
        boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, size));
    }

    template <class ConstBufferSequence>
    std::size_t keep(const ConstBufferSequence& buffers) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        const std::size_t old_size = pending_.size();
        pending_.resize(old_size + size);
        boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + old_size, size), buffers);
        // The WebSocket stream writes each frame whole, in one call: a close frame starts 0x88.
        if (size > 0 && static_cast<unsigned char>(pending_[old_size]) == 0x88) close_sent_ = true;
        flush();
        return size;
    }

    void flush() {
        if (flushing_ || pending_.empty()) return;
        flushing_ = true;
        std::swap(pending_, in_flight_);
        const std::size_t text_frames = std::exchange(pending_text_frames_, 0);
        boost::asio::async_write(socket_, boost::asio::buffer(in_flight_),
                                 [this, keep_alive = owner_.lock(), text_frames](const error_code& ec, std::size_t) {
                                     on_flushed(ec, text_frames);
                                 });
    }

    void on_flushed(const error_code& ec, std::size_t text_frames) {
        flushing_ = false;
        in_flight_.clear();
        if (ec) {
            error_ = ec;
            // What was kept behind the failed write will never go out either.
            text_frames += std::exchange(pending_text_frames_, 0);
            pending_.clear();
        }
        // The held frame goes before any text that the listener may add.
        if (held_write_ && (error_ || !above_backlog_limit())) std::exchange(held_write_, nullptr)();
        if (listener_) listener_(ec, text_frames);
        flush();
        if (!flushing_ && after_drain_) std::exchange(after_drain_, nullptr)();
    }

    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
    std::string in_flight_;
    std::size_t pending_text_frames_ = 0;
    bool flushing_ = false;
    bool close_sent_ = false;  // no text may follow a close frame
    error_code error_;
    std::weak_ptr<void> owner_;
    FlushListener listener_;
    std::function<void()> after_drain_;
    std::size_t backlog_limit_ = static_cast<std::size_t>(-1);
    std::function<void()> held_write_;  // at most one: the WebSocket stream writes one frame at a time
};

// The closing handshake's end: once everything kept has gone out, the TCP
// connection is torn down as for a plain socket.
inline void teardown(boost::beast::role_type role, WriteBehindStream& stream, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteBehindStream& stream, TeardownHandler&& handler) {
    auto shared = std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    stream.when_drained([role, &stream, shared] {
        boost::beast::websocket::async_teardown(role, stream.next_layer(), std::move(*shared));
    });
}

}  // namespace webproxy
