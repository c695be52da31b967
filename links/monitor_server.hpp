#pragma once
// The monitoring port: an HTTP server on the loopback address, on a thread
// and event loop of its own, serving
//   GET /metrics  the Prometheus text exposition of the proxy's metrics,
//   GET /status   the same figures and the command line as one JSON document,
//   GET /         the dashboard page (and its script, style and chart library),
//   /live         a WebSocket that pushes one snapshot a second to the page.
// It only reads the proxy's counters; it never takes a text from a queue. A
// slow or stuck client costs bounded memory: a limited number of
// connections, time limits on requests, and at most one snapshot waiting per
// live connection (a client that has not taken the last one misses the next).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/json_value.hpp"
#include "links/origin_policy.hpp"
#include "links/port.hpp"
#include "links/worker.hpp"
#include "processing/metrics.hpp"

namespace webproxy {

class LiveSession;

class MonitorServer : public Worker {
public:
    // command_line: an object of what the proxy was started with (ports,
    // back-end address, capture folder), added to the status document.
    // origin_policy: who may read it, as for the front-end server.
    MonitorServer(std::string host, Port port, Metrics& metrics, Value command_line, OriginPolicy origin_policy);
    ~MonitorServer() override;

    // Listens, then serves until the process ends. A port that cannot be
    // listened on is reported on standard error and ends the worker; the
    // proxy runs on without monitoring.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

    // The status document.
    Value status();
    // The status document with the given traffic samples, as pushed to live connections.
    std::string snapshot_text(const std::vector<TrafficSample>& samples);

    // Connections served at once; more are closed as soon as they come.
    static constexpr std::size_t max_connections = 16;

private:
    friend class MonitorHttpSession;
    friend class LiveSession;

    bool is_allowed(const boost::beast::http::request<boost::beast::http::empty_body>& request) const;
    void do_accept();
    void tick();
    void add_live(const std::shared_ptr<LiveSession>& session);

    std::string host_;
    Port port_;
    Metrics& metrics_;
    Value command_line_;
    OriginPolicy origin_policy_;

    // Loop thread only. Declared before the loop so that sessions the loop
    // still holds at its end can give their connection back.
    std::vector<std::weak_ptr<LiveSession>> live_;
    std::size_t connections_ = 0;
    std::uint64_t last_sample_ = 0;  // the newest sample pushed to live connections

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    boost::asio::steady_timer ticker_{io_};
};

}  // namespace webproxy
