#pragma once
// One accepted front end: owns its connection. Its opening handshake is read
// and checked before it is accepted, and must complete within a time limit.
// Once open, a read is kept going only so that pings and the closing
// handshake are answered; what the front end sends is discarded as it comes,
// and a message beyond a small size ends the connection (close 1009).
//
// A text given to the session is appended to the write-behind stream at once,
// so a busy front end gets its texts in batches, one socket write each. A text
// stays with the session (unconfirmed) until the front end's system has
// acknowledged every byte of it, as read from the socket once a send
// buffer's worth has been written and, while texts wait, every moment. However the connection ends, every text that had not
// reached the front end's system is given back to the server for another
// front end, and the connection is reset so that none of them can still
// reach this one: what a front end that dies can lose is what its own system
// had received and it had not read. The proxy's own send buffer is kept
// small, so that little waits there. A front end that starts the closing
// handshake is given what was written before its close arrived, and the
// texts kept behind that go to others.
//
// While more bytes than the backlog limit wait to be written, the session
// takes no texts and reads nothing (its pings wait too): a front end that does
// not read costs at most about that much.

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "links/given_back_texts.hpp"
#include "links/origin_policy.hpp"
#include "links/write_behind_stream.hpp"

namespace webproxy {

class FrontEndSession : public std::enable_shared_from_this<FrontEndSession> {
public:
    // What a session tells the server that shares out the texts. Every call
    // comes on the server's event loop.
    class Server {
    public:
        // The opening handshake has completed (whatever the request path):
        // the session may be handed texts.
        virtual void wsServerhandler(std::shared_ptr<FrontEndSession> session) = 0;
        // A session that was passed over for its backlog can take texts again.
        virtual void idle(std::shared_ptr<FrontEndSession> session) = 0;
        // A text that the session may not have delivered.
        virtual void give_back(NumberedText text) = 0;
        // The session is closing or gone: it takes no more texts.
        virtual void forget(const FrontEndSession* session) = 0;
        // An opening handshake refused by the origin policy.
        virtual void report_refused(const std::string& reason, const std::string& origin,
                                    const std::string& host) = 0;

    protected:
        ~Server() = default;
    };

    // origin_policy and server outlive the session; events, when given, is
    // told of the front end's connection and of the texts delivered.
    FrontEndSession(WriteBehindStream::socket_type socket, const OriginPolicy& origin_policy, Server& server,
                    Events* events);

    void start();

    // False while its backlog is above the limit (pongs count too).
    bool ready_for_text() const { return !ws_.next_layer().above_backlog_limit(); }

    // The server passes over a session that is not ready for a text: the
    // session comes back to it (idle) once its backlog has gone down.
    void wait_for_room() { waiting_for_room_ = true; }

    // Sends one text. True when the session can take another one at once.
    bool send(NumberedText text);

    // The number of the last text handed to this front end; 0 before the first.
    std::uint64_t last_number() const { return last_number_; }

private:
    // Bytes kept but not yet written beyond which the session takes no more
    // texts and reads nothing.
    static constexpr std::size_t max_backlog = 1 << 20;
    // The socket's send buffer (SO_SNDBUF; the system doubles it for its own
    // bookkeeping): what waits in the system for a front end.
    static constexpr int send_buffer_size = 64 * 1024;
    // The socket's count of bytes not yet acknowledged is read once this much
    // has been written since the last reading, and, while texts wait for the
    // front end's acknowledgement (delayed by up to 200 ms), this often: a
    // busy connection pays one reading per send buffer's worth, not one per
    // write.
    static constexpr std::uint64_t confirm_bytes = 2 * send_buffer_size;
    static constexpr auto confirm_interval = std::chrono::milliseconds(100);
    // The largest message a front end may send; it is discarded all the same.
    static constexpr std::size_t max_message_size = 64 * 1024;
    static constexpr auto handshake_time_limit = std::chrono::seconds(10);

    using Request = boost::beast::http::request<boost::beast::http::empty_body>;

    WriteBehindStream::socket_type& socket() { return ws_.next_layer().next_layer(); }

    void drop();
    void read_request();
    void on_request(const boost::system::error_code& ec);
    void refuse(FrontEndRefusal kind, const std::string& reason, const Request& request);
    // Counts the connection as refused, once, whatever the reason found last.
    void count_refusal(FrontEndRefusal reason);
    // Answers with status and a one-line body, then closes.
    void answer_and_close(boost::beast::http::status status, const char* body, const Request& request);
    void on_accept(const boost::system::error_code& ec);
    void do_read();
    void on_read(const boost::system::error_code& ec);
    void on_flushed(const boost::system::error_code& ec, std::size_t bytes);
    // Confirms the texts whose bytes the front end's system has acknowledged.
    void confirm();
    // Confirms the texts that end within the first `delivered` bytes.
    void confirm_up_to(std::uint64_t delivered);
    // Reads the acknowledgements again a moment later while texts wait for them.
    void confirm_later();
    // The front end's close has arrived: the texts not yet written go to others.
    void on_control(boost::beast::websocket::frame_type kind);
    bool hand_back(NumberedText text);
    void stop();
    // The connection has ended (ec: how): the texts that may not have
    // reached the front end go back to the server, and the connection is reset.
    void finish(const boost::system::error_code& ec);

    boost::beast::websocket::stream<WriteBehindStream> ws_;
    const OriginPolicy& origin_policy_;
    Server& server_;
    Events* events_;
    boost::asio::steady_timer handshake_timer_;
    // During the opening handshake.
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> request_;
    boost::beast::flat_buffer request_buffer_;
    std::array<char, 512> discarded_;  // what the front end sends, thrown away as it comes
    // A text handed to the stream, and where its frame ends in the connection.
    struct Unconfirmed {
        NumberedText text;
        std::uint64_t end = 0;
    };
    std::deque<Unconfirmed> unconfirmed_;  // oldest first
    boost::asio::steady_timer confirm_timer_;
    bool confirm_timer_armed_ = false;
    std::uint64_t confirmed_at_ = 0;  // the bytes written at the last reading
    std::uint64_t last_number_ = 0;
    bool closing_ = false;
    bool waiting_for_room_ = false;
    bool reading_paused_ = false;
    bool counted_ = false;  // among the front ends connected
    bool refusal_counted_ = false;
    bool handshake_over_ = false;  // accepted or refused: the handshake's time limit no longer applies
    bool finished_ = false;
};

}  // namespace webproxy
