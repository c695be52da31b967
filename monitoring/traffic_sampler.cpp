/*
 * Copies a few passing texts into a short numbered history. open() arms a flag for each stream;
 * the next text of that stream clears the flag and is kept, and later ones return at once until
 * open() runs again. The flags are atomics outside the lock, while the mutex covers the history
 * and its numbering.
 */
#include "monitoring/traffic_sampler.hpp"

#include "monitoring/device_table.hpp"

namespace webproxy {

std::string_view name_of(Direction direction) {
    switch (direction) {
    case Direction::back_end_text: return "back end to front ends";
    case Direction::engine_answer: return "engine to front ends";
    case Direction::engine_packet: return "proxy to engine";
    }
    return "";
}

// The load spares the common, closed case a write to the shared flag; the exchange lets one caller
// win. Relaxed order is enough, as the samples themselves are handed over under the mutex.
bool TrafficSampler::take_turn(std::atomic<bool>& open) {
    return open.load(std::memory_order_relaxed) && open.exchange(false, std::memory_order_relaxed);
}

void TrafficSampler::relayed(std::string_view text) {
    if (take_turn(open_relayed_)) keep(Direction::back_end_text, std::nullopt, std::nullopt, text);
}

void TrafficSampler::engine_answer(std::string_view text) {
    if (take_turn(open_answer_)) keep(Direction::engine_answer, std::nullopt, std::nullopt, text);
}

void TrafficSampler::packet(Feature feature, const Value& identifier, std::string_view text) {
    if (!take_turn(open_packet_[index_of(feature)])) return;
    keep(Direction::engine_packet, feature, DeviceTable::key_of(identifier), text);
}

void TrafficSampler::keep(Direction direction, std::optional<Feature> feature, std::optional<std::string> identifier,
                          std::string_view text) {
    TrafficSample sample{0,
                         std::chrono::system_clock::now(),
                         direction,
                         feature,
                         std::move(identifier),
                         std::string(text.substr(0, max_sample_bytes)),
                         text.size() > max_sample_bytes};
    // Taken only after the text has been copied, so a long copy holds up no reader. Numbering and
    // appending under one lock keep the samples in rising order.
    std::lock_guard lock(mutex_);
    sample.sequence = next_sequence_++;
    samples_.push_back(std::move(sample));
    if (samples_.size() > kept_samples) samples_.pop_front();
}

void TrafficSampler::open() {
    open_relayed_.store(true, std::memory_order_relaxed);
    open_answer_.store(true, std::memory_order_relaxed);
    for (auto& open : open_packet_) open.store(true, std::memory_order_relaxed);
}

std::vector<TrafficSample> TrafficSampler::samples_after(std::uint64_t after) const {
    std::lock_guard lock(mutex_);
    std::vector<TrafficSample> found;
    for (const auto& sample : samples_)
        if (sample.sequence > after) found.push_back(sample);
    return found;
}

}  // namespace webproxy
