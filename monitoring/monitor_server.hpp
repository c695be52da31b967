#pragma once
// The monitoring port: an HTTP server on the loopback address, on a thread
// and event loop of its own, serving
//   GET /metrics  the Prometheus text exposition of the proxy's metrics,
//   GET /status   the same figures and the command line as one JSON document,
//   GET /metric_list  the list of metrics, by which the dashboard lays itself out,
//   GET /devices.json  every device's row (built at most once a second, shared),
//   GET /history  the dashboard's charts over the last five minutes,
//   GET /         the dashboard page (and its script, style and chart library),
//   GET /device?identifier=...       the page of one device,
//   GET /device.json?identifier=...  the numbers behind that page,
//   /live         a WebSocket that pushes one snapshot a second to the page.
// It only reads the proxy's counters; it never takes a text from a queue.
//
// No client can hold it: at most max_connections at once, of which at most
// half live; a request must arrive within a few seconds of the connection or
// of the last answer, and an answer or a snapshot must be written within a
// few seconds; a newcomer that finds every place taken takes the place of the
// connection that has waited longest (a second at least) for a request. A
// live connection costs at most one snapshot, shared with the others (a
// client still taking the last one misses the next).

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "formats/json_value.hpp"
#include "links/listener.hpp"
#include "links/origin_policy.hpp"
#include "links/port.hpp"
#include "links/worker.hpp"
#include "monitoring/chart_history.hpp"
#include "monitoring/device_table.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/monitor_answers.hpp"
#include "monitoring/traffic_sampler.hpp"

namespace webproxy {

class LiveSession;
class MonitorHttpSession;

class MonitorServer : public Worker {
public:
    // command_line: an object of what the proxy was started with (ports,
    // back-end address, capture folder), added to the status document.
    // origin_policy: who may read it, as for the front-end server (it
    // outlives the server). refresh: brings up to date the gauges that are
    // read rather than told (the front-end queue's level, the capture
    // folder's free space), each time the figures are shown.
    using Refresh = std::function<void(Metrics&)>;
    MonitorServer(std::string host, Port port, Metrics& metrics, Value command_line,
                  const OriginPolicy& origin_policy, Refresh refresh = {});
    ~MonitorServer() override;

    // Listens, then serves until the process ends. A port that cannot be
    // listened on is reported on standard error and ends the worker; the
    // proxy runs on without monitoring.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

    // What the answers read (monitor_answers.hpp).
    // The front-end server's rules; besides, a plain HTTP request must name
    // its Host (an HTTP/1.0 request without one could come from anywhere).
    bool is_allowed(const MonitorRequest& request) const;
    // The metrics, with the read gauges and the devices' brought up to date.
    Metrics& current_metrics();
    // The charts' history, as GET /history answers it.
    Value history() const { return history_.document(); }
    // The status document, with the devices' summary.
    Value status();
    // The text of every device's row (device_view.hpp), as /devices.json
    // gives it: built at most once a devices_interval, the same text served
    // to every request meanwhile.
    const std::string& devices_text();
    // The document of the device that the request target's query names
    // (identifier=...); nothing for a device that is not kept or a query
    // that names none.
    std::optional<Value> device(std::string_view target);
    // The status document with the given traffic samples, as pushed to live
    // connections (status.hpp).
    std::string snapshot_text(const std::vector<TrafficSample>& samples);

    // Connections served at once.
    static constexpr std::size_t max_connections = 16;
    // Live connections among them: the other places stay for plain requests.
    static constexpr std::size_t max_live_connections = max_connections / 2;
    static constexpr std::chrono::seconds devices_interval{1};

private:
    friend class MonitorHttpSession;
    friend class LiveSession;

    void on_accept(Listener::socket_type socket);
    bool push_out_longest_waiting();
    void tick();
    void add_live(const std::shared_ptr<LiveSession>& session);
    // Files the device events handed over since the last time, and forgets
    // the devices unseen for ten minutes.
    void refresh_devices();
    void drain_devices_regularly();
    // What a live connection gets first: the status with every kept sample.
    std::shared_ptr<const std::string> first_snapshot();

    std::string host_;
    Port port_;
    Metrics& metrics_;
    Value command_line_;
    const OriginPolicy& origin_policy_;
    Refresh refresh_;
    DeviceFeed& device_feed_;

    // Loop thread only. Declared before the loop so that sessions the loop
    // still holds at its end can give their places back.
    std::size_t connections_ = 0;
    std::size_t live_connections_ = 0;
    std::vector<std::weak_ptr<MonitorHttpSession>> http_sessions_;
    std::vector<std::weak_ptr<LiveSession>> live_;
    std::shared_ptr<const std::string> first_snapshot_;  // built at most once a tick, shared
    std::uint64_t last_sample_ = 0;                      // the newest sample pushed to live connections
    DeviceTable devices_;
    std::string devices_text_;  // the last built (devices_text)
    std::chrono::steady_clock::time_point devices_built_;
    ChartHistory history_;

    boost::asio::io_context io_;
    Listener listener_{io_, "- WebSocket Proxy Monitor Error : cannot accept a connection", &metrics_};
    boost::asio::steady_timer ticker_{io_};
    boost::asio::steady_timer device_timer_{io_};
};

}  // namespace webproxy
