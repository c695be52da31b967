#pragma once
// The live feed of the monitoring port: one WebSocket connection of a
// dashboard, which takes the snapshots that the server pushes, at most one
// on its way at a time. What the page sends is discarded.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "links/listener.hpp"
#include "monitoring/monitor_answers.hpp"
#include "monitoring/monitor_connections.hpp"

namespace webproxy {

class MonitorServer;

class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    // place: the connection's place, taken over from its HTTP session.
    LiveSession(Listener::socket_type socket, MonitorServer& server, Place place);

    // Completes the upgrade that the request asks for, then takes its place
    // among the server's live connections.
    void start(const MonitorRequest& upgrade);

    // Sends a snapshot, unless the last one is still on its way: this one is
    // then skipped. A snapshot not written within the time limit ends the
    // connection, so a client that does not read holds nothing for long.
    void push(std::shared_ptr<const std::string> snapshot);

private:
    void do_read();
    // Whatever is under way ends with an error, and the session with it.
    void drop();

    boost::beast::websocket::stream<Listener::socket_type> ws_;
    MonitorServer& server_;
    Place place_;
    Place live_place_;
    boost::asio::steady_timer write_timer_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<const std::string> pending_;  // the snapshot on its way
    bool dropped_ = false;
};

}  // namespace webproxy
