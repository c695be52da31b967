/*
 * Plays a WebSocket server for a single client on a thread of its own. Public calls become items
 * that are posted to the io thread and queued there. pump() starts the front item, and its
 * completion reaches done_item(), which removes it and pumps again, so items go out one at a time
 * and in order. The mutex guards the queue and the flags that the waiting calls read, while the
 * stream is used on the io thread alone as long as that runs.
 */
#include "tests/support/test_back_end.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace webproxy::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TestBackEnd::TestBackEnd(unsigned short port) : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), port}) {
    // Asked of the acceptor, because a requested port of 0 is replaced by the one the system
    // chose.
    port_ = acceptor_.local_endpoint().port();
    do_accept();
    thread_ = std::thread([this] { io_.run(); });
}

TestBackEnd::~TestBackEnd() {
    // Closing on the io thread keeps the sockets to one thread. The pending operations then fail,
    // and once the work guard is released run() can return and the join completes.
    asio::post(io_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        if (ws_) ws_->next_layer().close(ignored);
    });
    work_.reset();
    thread_.join();
}

void TestBackEnd::do_accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        acceptor_.close(ec);  // one back-end connection per test back end
        ws_ = std::make_unique<WebSocket>(std::move(socket));
        ws_->async_accept([this](beast::error_code ec) {
            // A failed handshake counts as an ended connection, but connected_ stays false, so
            // pump() leaves queued items where they are.
            if (ec) return ended(false);
            {
                std::lock_guard lock(mutex_);
                connected_ = true;
            }
            changed_.notify_all();
            do_read();
            // Starts on whatever was queued before the handshake was done, which pump() had held
            // back.
            pump();
        });
    });
}

// The proxy sends nothing, but a read must be pending to see its close frame.
void TestBackEnd::do_read() {
    ws_->async_read(read_buffer_, [this](beast::error_code ec, std::size_t) {
        // error::closed alone does not tell which side began the closing handshake, hence the look
        // at closing_. After a reset the error is a different one, and no close code is recorded.
        if (ec) return ended(ec == websocket::error::closed && !closing_);
        read_buffer_.clear();
        do_read();
    });
}

void TestBackEnd::ended(bool by_client) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // Copied under the lock so that the test's thread can ask for the code without touching
        // the stream.
        if (by_client && ws_) client_close_code_ = ws_->reason().code;
    }
    changed_.notify_all();
}

void TestBackEnd::enqueue(Item item) {
    asio::post(io_, [this, item = std::move(item)]() mutable {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(item));
        }
        pump();
    });
}

namespace {

// A message in n frames: pieces of ceil(size / n) bytes.
std::size_t piece_size_for(const std::string& data, std::size_t pieces) {
    // Treats 0 pieces as 1, which also avoids a division by zero. For 10 bytes in 3 pieces the
    // result is (10 + 2) / 3 = 4, giving frames of 4, 4 and 2 bytes.
    pieces = std::max<std::size_t>(pieces, 1);
    return (data.size() + pieces - 1) / pieces;
}

}  // namespace

void TestBackEnd::send(std::string text) { send_fragmented(std::move(text), 1); }
void TestBackEnd::send_fragmented(std::string text, std::size_t pieces) {
    const std::size_t piece_size = piece_size_for(text, pieces);
    enqueue({Item::text, std::move(text), piece_size});
}
void TestBackEnd::send_binary(std::string bytes) {
    const std::size_t piece_size = bytes.size();
    enqueue({Item::binary, std::move(bytes), piece_size});
}
void TestBackEnd::send_raw(std::string bytes, std::size_t piece_size) {
    // At least one byte per piece: with 0, write_pieces() would never move its offset forward.
    enqueue({Item::raw, std::move(bytes), std::max<std::size_t>(piece_size, 1)});
}
void TestBackEnd::close() { enqueue({Item::close, {}, 0}); }
void TestBackEnd::reset() { enqueue({Item::reset, {}, 0}); }

void TestBackEnd::pump() {
    std::unique_lock lock(mutex_);
    // Returning here loses nothing, since pump() is called again after each new item, each
    // finished item and the opening handshake.
    if (writing_ || !connected_ || queue_.empty()) return;
    if (ended_) {
        queue_.clear();  // nothing can go out any more
        changed_.notify_all();
        return;
    }
    writing_ = true;
    // Stays valid after the unlock: push_back on a deque does not move existing elements, and the
    // front is not removed until done_item().
    Item& item = queue_.front();
    lock.unlock();
    switch (item.kind) {
        case Item::close:
            // Set before the close starts, so that the pending read does not take its end for a
            // close by the client.
            closing_ = true;
            ws_->async_close(websocket::close_code::normal, [this](beast::error_code) { done_item(); });
            return;
        case Item::reset: {
            beast::error_code ignored;
            // Lingering with a time of 0 makes the close send RST instead of FIN.
            ws_->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
            ws_->next_layer().close(ignored);
            return done_item();
        }
        case Item::raw:
            return write_pieces(0);
        case Item::binary:
        case Item::text:
            ws_->binary(item.kind == Item::binary);
            return write_pieces(0);
    }
}

// One piece after another: raw pieces straight onto the socket, message
// pieces as frames of one message.
void TestBackEnd::write_pieces(std::size_t offset) {
    const Item& item = queue_.front();  // front stays put while writing_
    const std::size_t size = std::min(item.piece_size, item.data.size() - offset);
    // With 10 bytes and a piece size of 4 the offsets are 0, 4 and 8, and the last piece has 2
    // bytes. Empty data gives one empty piece that is already the last, so an empty message still
    // goes out as one frame.
    const bool last = offset + size >= item.data.size();
    const auto piece = asio::buffer(item.data.data() + offset, size);
    auto next = [this, offset, size, last](beast::error_code ec, std::size_t) {
        // A failed write finishes the item too, so writing_ does not stay set and block the queue.
        if (ec || last) return done_item();
        write_pieces(offset + size);
    };
    if (item.kind == Item::raw)
        asio::async_write(ws_->next_layer(), piece, std::move(next));
    else
        ws_->async_write_some(last, piece, std::move(next));
}

void TestBackEnd::done_item() {
    {
        std::lock_guard lock(mutex_);
        queue_.pop_front();
        writing_ = false;
    }
    changed_.notify_all();
    pump();
}

bool TestBackEnd::wait_connected(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return connected_; });
}

bool TestBackEnd::wait_sent(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

bool TestBackEnd::wait_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

std::optional<unsigned> TestBackEnd::client_close_code() const {
    std::lock_guard lock(mutex_);
    return client_close_code_;
}

}  // namespace webproxy::test
