#pragma once
// A TCP stream for the front-end connections whose writes complete at once:
// the bytes are kept and go out together in the next single socket write.
// The WebSocket stream above it writes its own frames through it (opening
// handshake, pongs, the closing handshake), and the server appends its text
// frames directly, so a run of texts costs one system call instead of one
// each, and no event-loop round trip per text.
//
// A text frame is not copied: the stream writes its header and then the
// owner's own bytes (a gathering write), so a text relayed from the back end
// is copied once in user space, when it is read. The owner keeps those bytes
// unchanged until it has been told that the write carrying them has ended.
//
// While more bytes than the backlog limit wait, a write of the WebSocket
// stream's own frames (a pong, a close) completes only once the backlog is
// back within the limit: the stream's read, which waits for that write, stops
// too, so a peer that sends pings and never reads cannot make pongs pile up.
//
// A write that succeeded has only handed the bytes to the socket: a text has
// reached the peer once the peer's system has acknowledged its bytes. The
// stream counts the bytes of the connection (appended(): each frame's place in
// it) and reads from the socket how many of them the peer's system has
// acknowledged (SIOCOUTQ) and how many the socket has sent on (SIOCOUTQNSD),
// so that the owner can tell which texts may not have reached the peer when
// the connection ends, and hand them on again. The owner is told when each
// write ends, and whether it failed. Every call must come from the socket's
// own event loop.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/websocket_frame.hpp"

namespace webproxy {

class WriteBehindStream {
public:
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;
    using error_code = boost::system::error_code;
    // Told after each flush (each write of what was kept): its outcome and,
    // when it succeeded, the bytes it wrote.
    using FlushListener = std::function<void(const error_code&, std::size_t bytes)>;

    // socket: connected; it is made non-blocking, as the stream writes to it itself.
    explicit WriteBehindStream(socket_type socket) : socket_(std::move(socket)) {
        error_code ignored;
        socket_.native_non_blocking(true, ignored);
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }

    // owner: kept alive while a flush is under way.
    void set_flush_listener(std::weak_ptr<void> owner, FlushListener listener) {
        owner_ = std::move(owner);
        listener_ = std::move(listener);
    }

    // How the stream learns whether the WebSocket stream above it still sends
    // messages: texts are taken only while open() holds. Beast marks its
    // stream closing before it writes its close frame, so no text can follow
    // that frame, however Beast writes it.
    void set_open_test(std::function<bool()> open) { open_ = std::move(open); }

    // Bytes kept or being written, not yet handed to the socket.
    std::size_t backlog() const { return pending_bytes_ + in_flight_bytes_; }
    bool above_backlog_limit() const { return backlog() > backlog_limit_; }
    void set_backlog_limit(std::size_t limit) { backlog_limit_ = limit; }

    // The bytes of every frame appended so far: the place in the connection
    // where the last one ends.
    std::uint64_t appended() const { return appended_; }
    // Of which handed to the socket.
    std::uint64_t written() const { return written_; }

    // How many of the bytes appended the peer's system has acknowledged: read
    // now from the socket while it is open, else as last read (just before
    // the stream's own teardown closed it).
    std::uint64_t acknowledged() {
        if (const auto count = written_less(SIOCOUTQ)) acknowledged_ = std::max(acknowledged_, *count);
        return acknowledged_;
    }

    // How many of the bytes appended the socket has sent on to the peer: on
    // the loopback interface, the bytes that reached the peer's system,
    // acknowledged or not. Read now, or no more than acknowledged() once
    // the socket is closed.
    std::uint64_t sent() {
        const std::uint64_t acknowledged = this->acknowledged();
        return std::max(written_less(SIOCOUTQNSD).value_or(acknowledged), acknowledged);
    }

    // Whether a write found that the peer had reset the connection.
    bool reset_by_peer() const { return reset_by_peer_; }

    // Ends the connection at once with a reset: nothing kept or waiting in the
    // socket reaches the peer any more. Writes under way end with an error.
    void abort() {
        if (!error_) error_ = boost::asio::error::connection_aborted;
        pending_.clear();
        pending_bytes_ = 0;
        error_code ignored;
        socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        if (!flushing_ && held_write_) std::exchange(held_write_, nullptr)();
    }

    // Drops the text frames kept and not yet being written (the last ones
    // appended), and returns how many there were; frames of the WebSocket
    // stream's own stay.
    std::size_t drop_kept_texts() {
        const auto is_text = [](const Frame& frame) { return frame.own.empty(); };
        std::size_t dropped = 0;
        for (const Frame& frame : pending_) {
            if (!is_text(frame)) continue;
            ++dropped;
            pending_bytes_ -= frame.header.size + frame.text.size();
            appended_ -= frame.header.size + frame.text.size();
        }
        std::erase_if(pending_, is_text);
        return dropped;
    }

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

    // Appends one final text frame (server frames are not masked). text must
    // stay valid and unchanged until the flush listener has been told of the
    // write that carried it, or of a failure. False when the connection has
    // failed or the WebSocket stream is no longer open: the text was not taken.
    bool append_text_frame(std::string_view text) {
        if (error_ || (open_ && !open_())) return false;
        Frame& frame = pending_.emplace_back();
        frame.header = encode_frame_header(Opcode::text, text.size());
        frame.text = text;
        pending_bytes_ += frame.header.size + text.size();
        appended_ += frame.header.size + text.size();
        flush();
        return true;
    }

    // The end of the closing handshake, as for a plain socket (Beast's
    // teardown), but with the peer's acknowledgements read before the socket
    // closes: once everything kept has been written, the stream ends its
    // sending (FIN), reads and drops what the peer still sends until the
    // peer ends its own, then closes. done is told the outcome (none when
    // the peer ended its sending).
    template <class Handler>
    void async_teardown(Handler&& done) {
        auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(done));
        when_drained([this, shared] {
            error_code ec;
            socket_.shutdown(socket_type::shutdown_send, ec);
            fin_sent_ = !ec;
            read_to_end([shared](const error_code& ec) { std::move (*shared)(ec); });
        });
    }

private:
    // A text frame (its header, then the owner's bytes) or a frame of the
    // WebSocket stream's own, copied whole into own.
    struct Frame {
        HeaderBytes header;
        std::string_view text;
        std::string own;
    };

    template <class Handler, class ConstBufferSequence>
    void complete_write(Handler&& handler, const ConstBufferSequence& buffers) {
        const error_code ec = error_;
        const std::size_t size = ec ? 0 : keep(buffers);
        boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, size));
    }

    template <class ConstBufferSequence>
    std::size_t keep(const ConstBufferSequence& buffers) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (size == 0) return 0;
        Frame& frame = pending_.emplace_back();
        frame.own.resize(size);
        boost::asio::buffer_copy(boost::asio::buffer(frame.own), buffers);
        pending_bytes_ += size;
        appended_ += size;
        flush();
        return size;
    }

    // Starts writing what is kept, unless a write is under way: the next one
    // starts when it ends.
    void flush() {
        if (flushing_ || pending_.empty()) return;
        flushing_ = true;
        std::swap(pending_, in_flight_);  // in_flight_ was emptied when the last write ended
        in_flight_bytes_ = std::exchange(pending_bytes_, 0);
        gather_.clear();
        for (const Frame& frame : in_flight_) {
            if (!frame.own.empty()) {
                gather_.push_back({const_cast<char*>(frame.own.data()), frame.own.size()});
                continue;
            }
            gather_.push_back({const_cast<char*>(frame.header.bytes.data()), frame.header.size});
            if (!frame.text.empty()) gather_.push_back({const_cast<char*>(frame.text.data()), frame.text.size()});
        }
        gathered_ = 0;
        // A write that ends at once is told from the event loop, not from
        // inside the append that started it.
        if (const auto outcome = write_some())
            boost::asio::post(get_executor(), [this, keep_alive = owner_.lock(), ec = *outcome] { on_flushed(ec); });
    }

    // Writes as much as the socket takes now: the outcome once everything is
    // written or writing has failed; nothing while a wait for room is under way.
    std::optional<error_code> write_some() {
        while (gathered_ < gather_.size()) {
            msghdr message{};
            message.msg_iov = gather_.data() + gathered_;
            message.msg_iovlen = std::min<std::size_t>(gather_.size() - gathered_, IOV_MAX);
            const ssize_t written = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
            if (written >= 0) {
                consume(static_cast<std::size_t>(written));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for_room();
                return std::nullopt;
            } else if (errno != EINTR) {
                // The system tells a reset once, to the first read or write that
                // asks: the reader may then see only an end of file.
                reset_by_peer_ = reset_by_peer_ || errno == ECONNRESET;
                return error_code(errno, boost::system::system_category());
            }
        }
        return error_code{};
    }

    // The bytes written less those that the socket still holds by the given
    // count (SIOCOUTQ: not yet acknowledged; SIOCOUTQNSD: not yet sent);
    // nothing once the socket is closed.
    std::optional<std::uint64_t> written_less(unsigned long count_request) {
        int held = 0;
        if (!socket_.is_open() || ::ioctl(socket_.native_handle(), count_request, &held) != 0 || held < 0)
            return std::nullopt;
        // The FIN, once written, counts as a byte until it is sent and acknowledged.
        const std::uint64_t total = written_ + (fin_sent_ ? 1 : 0);
        return std::min(total - std::min<std::uint64_t>(static_cast<unsigned>(held), total), written_);
    }

    void consume(std::size_t written) {
        written_ += written;
        for (; written > 0; ++gathered_) {
            iovec& piece = gather_[gathered_];
            if (written < piece.iov_len) {
                piece.iov_base = static_cast<char*>(piece.iov_base) + written;
                piece.iov_len -= written;
                return;
            }
            written -= piece.iov_len;
        }
    }

    void wait_for_room() {
        socket_.async_wait(socket_type::wait_write, [this, keep_alive = owner_.lock()](const error_code& ec) {
            if (ec) return on_flushed(ec);
            if (const auto outcome = write_some()) on_flushed(*outcome);
        });
    }

    void on_flushed(const error_code& ec) {
        const std::size_t bytes = ec ? 0 : in_flight_bytes_;
        flushing_ = false;
        in_flight_.clear();
        in_flight_bytes_ = 0;
        if (ec) {
            error_ = ec;
            // What was kept behind the failed write will never go out either.
            pending_.clear();
            pending_bytes_ = 0;
        }
        // The held frame goes before any text that the listener may add.
        if (held_write_ && (error_ || !above_backlog_limit())) std::exchange(held_write_, nullptr)();
        if (listener_) listener_(ec, bytes);
        flush();
        if (!flushing_ && after_drain_) std::exchange(after_drain_, nullptr)();
    }

    // Runs after everything kept has been written (or writing has failed).
    void when_drained(std::function<void()> next) {
        if (!flushing_ && pending_.empty()) return next();
        after_drain_ = std::move(next);
    }

    // The rest of the teardown: what the peer sends is dropped until it ends
    // its sending; then the last acknowledgements are read and the socket closed.
    void read_to_end(std::function<void(const error_code&)> done) {
        socket_.async_read_some(boost::asio::buffer(discarded_), [this, done = std::move(done),
                                                                   keep_alive = owner_.lock()](const error_code& ec,
                                                                                               std::size_t) mutable {
            if (!ec) return read_to_end(std::move(done));
            acknowledged();
            error_code ignored;
            socket_.close(ignored);
            done(ec == boost::asio::error::eof ? error_code{} : ec);
        });
    }

    socket_type socket_;
    std::vector<Frame> pending_;    // kept, in order
    std::vector<Frame> in_flight_;  // being written
    std::vector<iovec> gather_;     // in_flight_'s pieces; gathered_ of them written
    std::size_t gathered_ = 0;
    std::size_t pending_bytes_ = 0;
    std::size_t in_flight_bytes_ = 0;
    std::uint64_t appended_ = 0;      // bytes of every frame appended
    std::uint64_t written_ = 0;       // of which handed to the socket
    std::uint64_t acknowledged_ = 0;  // of which acknowledged by the peer, as last read
    bool fin_sent_ = false;
    bool reset_by_peer_ = false;
    std::array<char, 512> discarded_;  // what the peer sends during the teardown
    bool flushing_ = false;
    std::function<bool()> open_;
    error_code error_;         // once a write has failed, every later one fails too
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
void async_teardown(boost::beast::role_type, WriteBehindStream& stream, TeardownHandler&& handler) {
    stream.async_teardown(std::forward<TeardownHandler>(handler));
}

}  // namespace webproxy
