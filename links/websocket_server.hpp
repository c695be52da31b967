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
#include <deque>
#include <memory>
#include <string>

#include "links/port.hpp"
#include "links/text_queue.hpp"
#include "links/worker.hpp"

namespace webproxy {

class FrontEndSession;
class Metrics;

class WebSocketServer : public Worker {
public:
    WebSocketServer(boost::asio::io_context& loop, std::string host, Port port, TextQueue& webserverOutQueue);
    ~WebSocketServer() override;

    // Listens, then serves front ends until the process ends. A port that
    // cannot be listened on is reported on standard error and ends the worker.
    void run() override;

    // Counts front ends and texts delivered; call before start().
    void set_metrics(Metrics& metrics) { metrics_ = &metrics; }

private:
    friend class FrontEndSession;

    void do_accept();
    // A front end whose opening handshake has completed (whatever its request
    // path): announced, then served texts from the queue for as long as it lasts.
    void wsServerhandler(std::shared_ptr<FrontEndSession> session);
    // Hands queued texts to idle connections while there are both.
    void share_out();
    void wake();
    // A connection that has sent its last text and can take the next one.
    void idle(std::shared_ptr<FrontEndSession> session);
    // A connection that is closing or gone takes no more texts.
    void forget(const FrontEndSession* session);

    boost::asio::io_context& loop_;
    std::string host_;
    Port port_;
    TextQueue& webserverOutQueue;
    Metrics* metrics_ = nullptr;

    boost::asio::ip::tcp::acceptor acceptor_{loop_};
    std::deque<std::shared_ptr<FrontEndSession>> idle_;  // loop thread only
    std::atomic<bool> wake_posted_{false};
};

}  // namespace webproxy
