#pragma once
// What the proxy has done, counted for the monitoring port and the service's
// status line: the implementation of Events. Each hook costs an uncontended
// atomic update (or a relaxed load, for the traffic sampler) on the caller's
// thread; the exposition and the figures are made on the monitoring thread
// when it asks.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "formats/json_value.hpp"
#include "links/text_queue.hpp"
#include "monitoring/device_feed.hpp"
#include "monitoring/distinct_lines.hpp"
#include "monitoring/health.hpp"
#include "monitoring/metric_table.hpp"
#include "monitoring/traffic_sampler.hpp"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace webproxy {

class Metrics final : public Events {
public:
    // version: the proxy's, for webproxy_build_info and the status document.
    explicit Metrics(std::string version = "unknown");
    ~Metrics() override;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // --- Events ---
    void backend_connected(bool connected) override;
    void backend_connection_attempt(ConnectionAttempt result) override;
    void backend_bytes_received(std::size_t bytes) override;
    void message_received(MessageKind kind) override;
    void message_error(MessageError kind) override;
    void text_relayed(std::string_view text) override;
    void raw_handled(Feature feature, std::chrono::steady_clock::duration took) override;
    void settings_loaded(Feature feature, const AoaSettings& settings) override;
    void settings_loaded(const HadmSettings& settings) override;
    void configuration_loaded(Feature feature, std::optional<std::string_view> failure) override;
    void packet_sent(Feature feature, const Value& identifier, std::string_view packet) override;
    void chunk_dropped(Feature feature, const Value& identifier) override;
    void aoa_measurement(const AoaMeasurement& measurement) override;
    void hadm_outcome(const HadmOutcome& outcome) override;
    void capture_written(Feature feature) override;
    void capture_failed(Feature feature) override;
    void raw_data_level(const RawDataLevel& level) override;
    void raw_data_removed(std::size_t files) override;
    void engine_listening(bool listening) override;
    void engine_answer(std::string_view text) override;
    void engine_datagram_dropped(DatagramDrop reason, std::size_t bytes) override;
    void engine_bytes_sent(std::size_t bytes) override;
    void engine_silent(bool silent) override;
    void frontend_connected(int change) override;
    void frontend_refused(FrontEndRefusal reason) override;
    void texts_delivered(std::size_t count, std::size_t bytes) override;
    void line_written(std::string_view line) override;

    // --- the readers' side (any thread) ---
    // A counter's or gauge's value under the label value at index (0 when
    // it has no label), and its sum over every label value.
    double value(Metric metric, std::size_t index = 0) const;
    double total(Metric metric) const;
    // The front-end queue's level now, read by whoever is about to show it.
    void queue_level(QueueLevel level);
    // The capture folder's limit in bytes (0: none), set once at start.
    void raw_data_limit(std::uint64_t bytes);
    // The devices kept by the monitoring port now.
    void devices_active(std::size_t count);
    // From now on the device hooks hand their events over to this feed
    // (made on the first call, before the threads that report start); the
    // monitoring port takes them. Without it they only count.
    DeviceFeed& watch_devices();
    // The proxy's verdict on itself now (health.hpp), also set as the
    // webproxy_health gauge. Any thread; the counts of the last minute it
    // keeps take one sample a second however often it is asked.
    Health health(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The Prometheus text exposition of every metric, process metrics included.
    std::string exposition();
    // The figures as one JSON object: each metric of the table but the
    // histograms under its key (by label value when labelled), the latest
    // console lines (each distinct one once), the feature settings, how
    // each feature's last load ended, and the uptime.
    Value figures();
    TrafficSampler& sampler() { return sampler_; }

private:
    struct Families;
    void settings_in_force(Feature feature, Value summary);

    const std::string version_;
    const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    std::unique_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> m_;
    TrafficSampler sampler_;
    std::unique_ptr<DeviceFeed> devices_;

    // How the loads of one feature's settings went.
    struct LoadState {
        std::optional<std::chrono::system_clock::time_point> last_load;
        bool succeeded = false;  // the last load
        std::optional<std::chrono::system_clock::time_point> last_success;
        std::string failure;  // of the last load, when it failed
    };

    mutable std::mutex mutex_;  // guards what follows
    DistinctLines lines_;
    std::array<Value, all_features.size()> settings_;
    std::array<LoadState, all_features.size()> loads_;
    bool raw_data_known_ = false;  // the capture folder's level has been told
    // The counts of the last minute that the verdict weighs.
    LastMinuteCount message_errors_;
    LastMinuteCount capture_failures_;
    LastMinuteCount frontends_refused_;
};

}  // namespace webproxy
