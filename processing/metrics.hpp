#pragma once
// What the proxy has done, counted for the monitoring port. Each hook is one
// call on the relay's path that costs an uncontended atomic update (or a
// relaxed load, for the traffic sampler); everything heavier (the exposition
// text, the status document, parsing samples) happens on the monitoring
// thread when it asks. The proxy has no Metrics at all when the monitoring
// port is off: the hooks are then skipped through a null pointer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_value.hpp"
#include "processing/feature_settings.hpp"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace webproxy {

// Back-end messages, each counted under exactly one kind. An enable
// acknowledgement is relayed too but counts as enable_ack; other_raw is a raw
// result of no known feature (parsed, then left alone).
enum class MessageKind { relayed, enable_ack, aoa_raw, cl_aoa_raw, hadm_raw, other_raw };
enum class Feature { aoa, cl_aoa, hadm };
enum class MessageError { parse, handling };
// Where a sampled text travels.
enum class Direction { back_end_text, engine_answer, engine_packet };

std::string_view name_of(Feature feature);
std::string_view name_of(Direction direction);
// The feature of a feature word ("aoa", "cl_aoa", "hadm"), if it is one.
const Feature* feature_named(std::string_view word);
// The feature of an analysis packet (its first member), if it names one.
const Feature* feature_of_packet(std::string_view packet);

// The settings a person wants to see: algorithm, antenna, save flag.
Value settings_summary(const AoaSettings& settings);
Value settings_summary(const HadmSettings& settings);

// One text caught by the traffic sampler: a copy, cut at max_sample_bytes.
struct TrafficSample {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point time;
    Direction direction = Direction::back_end_text;
    std::string text;
    bool cut = false;
};

// A console line of a drop or error, kept for the dashboard.
struct NotedLine {
    std::chrono::system_clock::time_point time;
    std::string text;
};

class Metrics {
public:
    static constexpr std::size_t max_sample_bytes = 64 * 1024;
    static constexpr std::size_t kept_samples = 40;
    static constexpr std::size_t kept_lines = 8;

    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // --- hooks, called by the links and the router on their own threads ---
    void message_received(MessageKind kind);
    void text_relayed(std::string_view text);  // a back-end text put for the front ends (sampled)
    void texts_delivered(std::size_t count);   // written to a front end
    void engine_answer(std::string_view text);
    void engine_datagram_dropped(std::string_view reason);
    void packet_sent(std::string_view packet);
    void chunk_dropped(Feature feature);  // AoA or CL AoA
    void hadm_subset_failure();
    void message_error(MessageError kind);
    void capture_written(Feature feature);
    void capture_failed(Feature feature);
    void raw_handled(Feature feature, std::chrono::steady_clock::duration took);
    void backend_connected(bool connected);
    void frontend_connected(int change);  // +1 on a completed handshake, -1 when it ends
    // The feature settings now in force (a small object), after each enable acknowledgement.
    void settings_loaded(Feature feature, Value settings);
    // A console line about a drop or an error: the latest few are kept.
    void note_line(std::string_view line);

    // --- the monitoring thread's side ---
    // Gauges read when asked: the front-end queue's texts and bytes.
    void set_queue_probe(std::function<std::pair<std::size_t, std::size_t>()> probe);
    // The Prometheus text exposition of every metric, process metrics included.
    std::string exposition();
    // The figures as one JSON object: gauges, counters by label, latest
    // console lines, feature settings, uptime.
    Value figures();
    // Lets each sampled direction (and each packet feature) catch its next
    // text: called about once a second, so at most a few samples a second.
    void open_sampler();
    // The samples caught after the one numbered after (all kept when 0).
    std::vector<TrafficSample> samples_after(std::uint64_t after) const;

private:
    struct Families;
    void sample(std::atomic<bool>& open, Direction direction, std::string_view text);

    std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    std::unique_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> m_;

    // One flag per sampled stream: set by open_sampler, cleared by the text that is caught.
    std::atomic<bool> open_relayed_{false};
    std::atomic<bool> open_answer_{false};
    std::array<std::atomic<bool>, 3> open_packet_{};

    mutable std::mutex mutex_;  // guards everything below
    std::deque<TrafficSample> samples_;
    std::uint64_t next_sequence_ = 1;
    std::deque<NotedLine> lines_;
    std::array<Value, 3> settings_;
    std::function<std::pair<std::size_t, std::size_t>()> queue_probe_;
};

}  // namespace webproxy
