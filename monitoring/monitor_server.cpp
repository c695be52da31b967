#include "monitoring/monitor_server.hpp"

#include <chrono>
#include <optional>

#include "core/console.hpp"
#include "formats/json_writer.hpp"
#include "links/origin_policy.hpp"
#include "monitoring/device_view.hpp"
#include "monitoring/monitor_http_session.hpp"
#include "monitoring/monitor_live_session.hpp"
#include "monitoring/query_text.hpp"
#include "monitoring/status.hpp"

// The server: its places, its ticks and the figures it answers with. Its
// connections are in monitor_http_session.* and monitor_live_session.*, the
// answers to plain requests in monitor_answers.*.

namespace webproxy {

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A connection that has waited this long for its request may give its place
// to a newcomer (a fresh one is not pushed out before its request arrives).
constexpr auto push_out_after = 1s;
constexpr auto snapshot_interval = 1s;
constexpr auto device_drain_interval = 250ms;

}  // namespace

MonitorServer::MonitorServer(std::string host, Port port, Metrics& metrics, Value command_line,
                             const OriginPolicy& origin_policy, Refresh refresh)
    : host_(std::move(host)),
      port_(port),
      metrics_(metrics),
      command_line_(std::move(command_line)),
      origin_policy_(origin_policy),
      refresh_(std::move(refresh)),
      device_feed_(metrics.watch_devices()) {}

bool MonitorServer::is_allowed(const MonitorRequest& request) const {
    return request.find(boost::beast::http::field::host) != request.end() && !origin_policy_.refusal(request);
}

MonitorServer::~MonitorServer() {
    io_.stop();
    join();
}

void MonitorServer::run() {
    if (const auto ec = listener_.open(host_, port_)) {
        print_error_line("- WebSocket Proxy Monitor Error : cannot listen on " + host_ + ":" + std::to_string(port_) +
                         ": " + ec.message());
        return;
    }
    listener_.start([this](Listener::socket_type socket) { on_accept(std::move(socket)); });
    tick();
    drain_devices_regularly();
    io_.run();
}

// Every place taken and none to be had: the connection is closed at once
// (the socket goes here).
void MonitorServer::on_accept(Listener::socket_type socket) {
    if (connections_ >= max_connections && !push_out_longest_waiting()) return;
    std::erase_if(http_sessions_, [](const auto& session) { return session.expired(); });
    auto session = std::make_shared<MonitorHttpSession>(std::move(socket), *this);
    http_sessions_.push_back(session);
    session->start();
}

// Makes room by closing the HTTP connection that has waited longest for its
// request, if it has waited long enough; false when there is none.
bool MonitorServer::push_out_longest_waiting() {
    std::shared_ptr<MonitorHttpSession> longest;
    for (const auto& entry : http_sessions_) {
        const auto session = entry.lock();
        if (session && session->waiting_since() &&
            (!longest || *session->waiting_since() < *longest->waiting_since()))
            longest = session;
    }
    if (!longest || Clock::now() - *longest->waiting_since() < push_out_after) return false;
    longest->push_out();
    return true;
}

// Once a second: adds the charts' sample, lets the sampler catch the next
// texts, and pushes one snapshot, shared, to every live connection.
void MonitorServer::tick() {
    // The two clocks read back to back: the differences of the samples' times
    // are then the intervals their rates were taken over.
    const ChartHistory::Reading reading = ChartHistory::read(metrics_);
    const auto now = Clock::now();
    history_.add(std::chrono::system_clock::now(), now, reading);
    metrics_.sampler().open();
    first_snapshot_.reset();
    std::erase_if(live_, [](const auto& session) { return session.expired(); });
    const auto samples = metrics_.sampler().samples_after(last_sample_);
    if (!samples.empty()) last_sample_ = samples.back().sequence;
    if (!live_.empty()) {
        const auto snapshot = std::make_shared<const std::string>(snapshot_text(samples));
        for (const auto& session : live_)
            if (auto live = session.lock()) live->push(snapshot);
    }
    ticker_.expires_after(snapshot_interval);
    ticker_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

void MonitorServer::add_live(const std::shared_ptr<LiveSession>& session) { live_.push_back(session); }

std::shared_ptr<const std::string> MonitorServer::first_snapshot() {
    if (!first_snapshot_) first_snapshot_ = std::make_shared<const std::string>(snapshot_text(metrics_.sampler().samples_after(0)));
    return first_snapshot_;
}

Metrics& MonitorServer::current_metrics() {
    if (refresh_) refresh_(metrics_);
    refresh_devices();
    metrics_.health();  // the verdict's gauge, current for a scrape that asks nothing else
    return metrics_;
}

void MonitorServer::refresh_devices() {
    devices_.apply_all(device_feed_.take());
    devices_.expire(DeviceClock::now());
    metrics_.devices_active(devices_.size());
}

// The handover holds a bounded number of events: taken four times a second,
// whether anybody looks or not.
void MonitorServer::drain_devices_regularly() {
    refresh_devices();
    device_timer_.expires_after(device_drain_interval);
    device_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) drain_devices_regularly();
    });
}

Value MonitorServer::status() {
    Value document = status_document(current_metrics(), command_line_);
    document.as_object().set("devices", devices_summary(devices_, DeviceNow{}, device_feed_.missed()));
    // The charts' newest sample: a page continues its history with it.
    document.as_object().set("rates", history_.latest());
    return document;
}

const std::string& MonitorServer::devices_text() {
    const auto now = Clock::now();
    if (devices_text_.empty() || now - devices_built_ >= devices_interval) {
        refresh_devices();
        devices_text_ = to_packet_text(devices_document(devices_, DeviceNow{}, device_feed_.missed())) + "\n";
        devices_built_ = now;
    }
    return devices_text_;
}

std::optional<Value> MonitorServer::device(std::string_view target) {
    const auto identifier = query_parameter(target, "identifier");
    if (!identifier) return std::nullopt;
    refresh_devices();
    return device_document(devices_, *identifier, DeviceNow{});
}

std::string MonitorServer::snapshot_text(const std::vector<TrafficSample>& samples) {
    return webproxy::snapshot_text(status(), samples);
}

}  // namespace webproxy
