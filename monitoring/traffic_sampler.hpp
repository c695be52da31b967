#pragma once
// The traffic sampler: lets a few texts a second be copied off the relay's
// path for the dashboard. While a stream is closed a text costs one relaxed
// load; the one text that finds it open is copied (cut to max_sample_bytes)
// with its feature and identifier (as the devices table shows it, at most
// DeviceTable::max_identifier_bytes) when the caller knows them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/feature.hpp"
#include "formats/json_value.hpp"

namespace webproxy {

// Where a sampled text travels.
enum class Direction { back_end_text, engine_answer, engine_packet };

std::string_view name_of(Direction direction);

struct TrafficSample {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point time;
    Direction direction = Direction::back_end_text;
    std::optional<Feature> feature;
    std::optional<std::string> identifier;  // as the dashboard shows it (DeviceTable::key_of)
    std::string text;
    bool cut = false;
};

class TrafficSampler {
public:
    static constexpr std::size_t max_sample_bytes = 64 * 1024;
    static constexpr std::size_t kept_samples = 40;

    // Any thread, each stream from one thread at a time.
    void relayed(std::string_view text);
    void engine_answer(std::string_view text);
    void packet(Feature feature, const Value& identifier, std::string_view text);

    // Lets each stream (each packet feature apart) catch its next text:
    // called about once a second, so at most a few samples a second.
    void open();
    // The samples caught after the one numbered after (all kept when 0).
    std::vector<TrafficSample> samples_after(std::uint64_t after) const;

private:
    // True, and closes it, when the stream is open.
    static bool take_turn(std::atomic<bool>& open);
    void keep(Direction direction, std::optional<Feature> feature, std::optional<std::string> identifier,
              std::string_view text);

    std::atomic<bool> open_relayed_{false};
    std::atomic<bool> open_answer_{false};
    std::array<std::atomic<bool>, all_features.size()> open_packet_{};

    mutable std::mutex mutex_;  // guards what follows
    std::deque<TrafficSample> samples_;
    std::uint64_t next_sequence_ = 1;
};

}  // namespace webproxy
