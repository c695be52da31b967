#pragma once
// The devices that report raw results, as the devices page shows them: per
// identifier, the features it reports and how often, its dropped chunks and
// failed ranging analyses, its latest figures, the round-trip distance of
// the last five minutes, and the latest measurement of each feature in a
// compact form. Kept on the monitoring thread from the events that the
// back-end thread hands over (device_feed.hpp). At most max_devices are kept,
// the least recently seen pushed out first, and a device unseen for `window`
// is forgotten; every part of a device is bounded (max_device_bytes).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/feature.hpp"
#include "formats/conversions.hpp"
#include "formats/json_value.hpp"
#include "processing/hadm_analysis.hpp"

namespace webproxy {

using DeviceClock = std::chrono::steady_clock;
inline constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The slot of a step in a ring of `size` slots. A floor modulo: the steps a
// ring spans reach below zero while the monotonic clock (time since boot) is
// younger than the ring.
inline std::size_t ring_slot(std::int64_t step, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    return static_cast<std::size_t>((step % n + n) % n);
}

// Counts of events in the last Buckets steps of Step each, the current step
// included.
template <std::size_t Buckets, class Step>
class RecentCount {
public:
    void add(DeviceClock::time_point t) {
        const std::int64_t step = step_of(t);
        if (step > newest_) {
            for (std::int64_t s = std::max(newest_ + 1, step - std::int64_t{Buckets} + 1); s <= step; ++s)
                counts_[ring_slot(s, Buckets)] = 0;
            newest_ = step;
        }
        if (step > newest_ - std::int64_t{Buckets}) ++counts_[ring_slot(step, Buckets)];
    }
    // Events in the steps from (step of now) - Buckets + 1 to the step of now.
    std::uint64_t count(DeviceClock::time_point now) const {
        const std::int64_t last = std::min(step_of(now), newest_);
        std::uint64_t sum = 0;
        for (std::int64_t s = std::max(step_of(now), newest_) - std::int64_t{Buckets} + 1; s <= last; ++s)
            sum += counts_[ring_slot(s, Buckets)];
        return sum;
    }
    // Where the counted steps begin, for now.
    static DeviceClock::time_point start(DeviceClock::time_point now) {
        return DeviceClock::time_point(Step(step_of(now) - std::int64_t{Buckets} + 1));
    }

private:
    static std::int64_t step_of(DeviceClock::time_point t) {
        return std::chrono::duration_cast<Step>(t.time_since_epoch()).count();
    }

    std::array<std::uint32_t, Buckets> counts_{};
    std::int64_t newest_ = std::numeric_limits<std::int64_t>::min() / 2;
};

// Means of a value over steps of history_step, the last history_points of
// them (five minutes), for a sparkline.
class ValueHistory {
public:
    static constexpr auto step = std::chrono::seconds(5);
    static constexpr std::size_t points = 60;

    void add(DeviceClock::time_point t, double value);
    // The mean of each step, oldest first, the last the step of now; NaN
    // for a step without values.
    std::array<double, points> means(DeviceClock::time_point now) const;

private:
    struct Bucket {
        double sum = 0;
        std::uint32_t count = 0;
    };
    static std::int64_t step_of(DeviceClock::time_point t);
    std::array<Bucket, points> buckets_{};
    std::int64_t newest_ = std::numeric_limits<std::int64_t>::min() / 2;
};

// One AoA or CL AoA sample as drawn.
struct AoaSample {
    std::int32_t index = 0;  // within the measurement: chunk offset + place in the chunk
    float i = 0;
    float q = 0;
    float antenna = 0;  // NaN when the packet does not tell
};

// The latest complete AoA or CL AoA measurement of a device.
struct AoaDrawing {
    DeviceClock::time_point time;
    Value handle;   // as received (connHandle, or syncHandle for CL AoA)
    Value channel;  // as received
    std::int64_t samples_length = -1;
    std::vector<AoaSample> samples;  // by index, at most DeviceTable::max_aoa_samples
    bool cut = false;                // the measurement held more than is kept
    bool antenna_told = false;       // each chunk named its antenna array
};

// One tone of the latest HADM analysis: its frequency and distance, and per
// antenna path p the DC-corrected initiator I and Q and reflector I and Q at
// iq[4p] to iq[4p + 3].
struct HadmTone {
    double freq = 0;
    double rtt_dist = 0;
    std::array<float, 16> iq;  // only the configured paths' are set
};

struct HadmDrawing {
    DeviceClock::time_point time;
    double rtt_mean_raw = 0;
    double rssi = 0;
    std::size_t paths = 0;        // 1 to 4
    std::vector<HadmTone> tones;  // by frequency, as the analysis sorted them
};

// What the back-end thread hands over of an AoA or CL AoA measurement: its
// chunks' samples as the packet holds them (a written text is shared, not
// copied), to be read into an AoaDrawing on the monitoring thread.
struct AoaHandover {
    struct Chunk {
        std::string offset;  // the member name: the offset in decimal
        Value samples;
        double antenna = not_a_number;
    };
    Value handle;
    Value channel;
    std::int64_t samples_length = -1;
    bool antenna_told = false;
    bool cut = false;  // more chunks than are handed over
    std::vector<Chunk> chunks;  // in the packet's order
};

// One thing that happened to a device, as handed over.
struct DeviceEvent {
    enum class Kind : std::uint8_t { chunk_dropped, aoa_measurement, hadm_outcome };
    Kind kind = Kind::chunk_dropped;
    Feature feature = Feature::aoa;
    DeviceClock::time_point time;
    std::string identifier;  // as shown (DeviceTable::key_of), made before the handover
    double rssi = not_a_number;  // AoA: the mean of the chunks' rssi; HADM: the packet's
    double rtt_mean_raw = not_a_number;
    bool succeeded = false;  // HADM: 75 tones found
    std::unique_ptr<AoaHandover> aoa;   // absent when the handover skipped it
    std::unique_ptr<HadmDrawing> hadm;  // a successful analysis, unless skipped
};

struct FeatureFigures {
    bool seen = false;
    std::uint64_t measurements = 0;    // AoA and CL AoA: complete ones; HADM: analyses
    std::uint64_t chunks_dropped = 0;  // AoA and CL AoA
    DeviceClock::time_point first_measurement;
    RecentCount<10, std::chrono::seconds> recent;  // measurements of the last ten seconds
    double latest_rssi = not_a_number;  // AoA and CL AoA: the mean over the measurement's chunks
};

struct HadmOutcomeNote {
    DeviceClock::time_point time;
    bool succeeded = false;
};

struct Device {
    std::string identifier;  // as shown (DeviceTable::key_of)
    DeviceClock::time_point first_seen;
    DeviceClock::time_point last_seen;
    std::array<FeatureFigures, 3> features;  // by Feature
    std::uint64_t hadm_subset_failures = 0;
    double hadm_rtt_mean_raw = not_a_number;
    double hadm_rssi = not_a_number;
    ValueHistory rtt_history;
    std::deque<HadmOutcomeNote> hadm_outcomes;  // the latest, oldest first
    std::array<std::unique_ptr<AoaDrawing>, 2> latest_aoa;  // AoA, CL AoA
    std::unique_ptr<HadmDrawing> latest_hadm;

    FeatureFigures& figures(Feature feature) { return features[static_cast<std::size_t>(feature)]; }
    const FeatureFigures& figures(Feature feature) const { return features[static_cast<std::size_t>(feature)]; }
    // Measurements per second over the last ten seconds (fewer when the
    // feature's first measurement is younger).
    double rate(Feature feature, DeviceClock::time_point now) const;
};

class DeviceTable {
public:
    static constexpr std::size_t max_devices = 1000;
    static constexpr auto window = std::chrono::minutes(10);
    static constexpr std::size_t max_aoa_samples = 1024;
    static constexpr std::size_t max_aoa_chunks = 64;
    static constexpr std::size_t max_hadm_tones = hadm_subset_size;
    static constexpr std::size_t max_hadm_paths = 4;
    static constexpr std::size_t kept_outcomes = 20;
    static constexpr std::size_t max_identifier_bytes = 128;
    static constexpr std::size_t max_shown_value_bytes = max_shown_text_bytes;  // a handle or channel held as text
    // What one device may hold at most, each allocation with the
    // allocator's bookkeeping: its record in the list, its index entry, the
    // identifier twice, two AoA drawings and an HADM drawing at their bounds
    // (a handle and a channel each, as texts of their bound: a shared text
    // takes 40 bytes besides its characters), the outcomes' deque (a map and
    // one block), and the index's share of its bucket array and growth.
    static constexpr std::size_t max_device_bytes =
        allocation_bytes(sizeof(Device) + 16) + allocation_bytes(56) + 2 * allocation_bytes(max_identifier_bytes + 1) +
        2 * (allocation_bytes(sizeof(AoaDrawing)) + allocation_bytes(max_aoa_samples * sizeof(AoaSample)) +
             2 * (allocation_bytes(40) + allocation_bytes(max_shown_value_bytes + 1))) +
        allocation_bytes(sizeof(HadmDrawing)) + allocation_bytes(max_hadm_tones * sizeof(HadmTone)) +
        allocation_bytes(64) + allocation_bytes(512) + 64;

    // The identifier as shown and looked up: a text as it is, any other value
    // as its JSON text; bytes that are not UTF-8 become U+FFFD, and one longer
    // than max_identifier_bytes is cut and marked with a hash of the whole.
    // Cheap however long the identifier: only its first bytes are read
    // again, the hash passes over it once.
    static std::string key_of(const Value& identifier);

    // Files an event (events come in the order of their times).
    void apply(DeviceEvent event);
    // Files the events handed over together, in order. Of the AoA or CL AoA
    // measurements of one device and feature among them, only the last is
    // drawn: the others' samples are never read.
    void apply_all(std::vector<DeviceEvent> events);
    // Forgets the devices unseen for `window`.
    void expire(DeviceClock::time_point now);

    std::size_t size() const { return devices_.size(); }
    const Device* find(std::string_view identifier) const;
    // Devices pushed out in the last ten minutes to keep max_devices.
    std::uint64_t left_out(DeviceClock::time_point now) const { return left_out_.count(now); }
    // The devices, the most recently seen first.
    template <class Visit>
    void for_each_latest_first(Visit&& visit) const {
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) visit(*it);
    }

private:
    Device& device_for(const std::string& identifier, DeviceClock::time_point time);

    std::list<Device> devices_;  // the least recently seen first
    std::unordered_map<std::string, std::list<Device>::iterator> index_;
    RecentCount<10, std::chrono::minutes> left_out_;
};

// The drawing of a handed-over measurement: its chunks by offset, each
// sample's I and Q (NaN where a sample lacks them), at most max_aoa_samples.
AoaDrawing make_aoa_drawing(const AoaHandover& handover, DeviceClock::time_point time);

}  // namespace webproxy
