#pragma once
// The front-end link: a WebSocket server on the loopback address that shares
// out the texts of webserverOutQueue among the connected front ends, each
// text to exactly one of them, each front end's texts in queue order.
//
// Nothing here ever waits for a text: the queue wakes the server's event loop
// when a text arrives, and the idle connections take texts in turn. So the
// server keeps accepting, answering pings and completing closing handshakes
// whatever the queue holds.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/events.hpp"
#include "links/front_end_session.hpp"
#include "links/given_back_texts.hpp"
#include "links/listener.hpp"
#include "links/origin_policy.hpp"
#include "links/port.hpp"
#include "links/text_queue.hpp"
#include "links/worker.hpp"

namespace webproxy {

class WebSocketServer : public Worker, private FrontEndSession::Server {
public:
    // origin_policy: who may connect (it outlives the server). events: told
    // of front ends and texts delivered (null: nobody watches).
    WebSocketServer(std::string host, Port port, TextQueue& webserverOutQueue, const OriginPolicy& origin_policy,
                    Events* events = nullptr);
    ~WebSocketServer() override;

    // Opens the listening socket, before start(): a port that cannot be
    // listened on is reported on standard error (false), so that start-up
    // can end the process before it does anything else.
    bool listen();
    // Serves front ends until the process ends.
    void run() override;
    boost::asio::io_context& event_loop() override { return loop_; }

    // Queued bytes beyond which, and at each doubling after, a line tells the
    // operator that front ends do not keep up. Whole MiB: the line names it so.
    static constexpr std::size_t queue_report_threshold = std::size_t{64} << 20;
    static_assert(queue_report_threshold % (std::size_t{1} << 20) == 0);

private:
    // What the sessions tell the server (FrontEndSession::Server).
    // A front end whose opening handshake has completed (whatever its request
    // path): announced, then served texts from the queue for as long as it lasts.
    void wsServerhandler(std::shared_ptr<FrontEndSession> session) override;
    // A connection that has sent its last text and can take the next one.
    void idle(std::shared_ptr<FrontEndSession> session) override;
    // A text that a failed connection may not have delivered.
    void give_back(NumberedText text) override;
    // A connection that is closing or gone takes no more texts.
    void forget(const FrontEndSession* session) override;
    void report_refused(const std::string& reason, const std::string& origin, const std::string& host) override;

    // Sharing out the texts.
    // Hands texts to idle connections while any of them has one to take.
    void share_out();
    // The next text for a connection: a text given back that it may take, or
    // the next one from the queue.
    std::optional<NumberedText> next_text_for(const FrontEndSession& session);
    void wake();

    // Declared first, as the listener and the sessions use it; it goes last,
    // with the sessions that its handlers still hold (which call nothing of
    // the server as they go).
    boost::asio::io_context loop_;
    std::string host_;
    Port port_;
    TextQueue& webserverOutQueue;
    Events* const events_;

    const OriginPolicy& origin_policy_;
    Listener listener_{loop_, "- WebSocket Proxy Server Error : cannot accept a front end", events_};
    ErrorReport refusals_{{write_error_line, events_}, std::chrono::seconds(1), "more refused"};

    // Loop thread only.
    std::deque<std::shared_ptr<FrontEndSession>> idle_;
    GivenBackTexts given_back_;
    // Texts taken from the queue together and not yet handed out: at most
    // about batch_bytes, so the queue's growth lines still tell what waits.
    std::deque<std::string> taken_;
    static constexpr std::size_t batch_bytes = 256 * 1024;
    std::uint64_t texts_taken_ = 0;  // the number of the last text handed out from the queue
    std::atomic<bool> wake_posted_{false};
};

}  // namespace webproxy
