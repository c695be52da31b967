#pragma once
// The handover of device events from the back-end thread to the monitoring
// thread. The back-end thread takes one bounded copy per complete
// measurement (never per chunk): the identifier as shown (at most
// DeviceTable::max_identifier_bytes, however long the one received), the
// handle and channel as shown (a long one cut), a compact copy of an HADM
// analysis's tables, and an AoA packet's chunks as the packet holds them
// (their written samples shared); it appends the event under a mutex that
// the monitoring thread holds only to swap the list out. Heavier work
// (reading the samples, the table, the JSON) happens on the monitoring
// thread, on a batch that these bounds keep small.
//
// Bounded: at most max_events wait, and every byte that they hold (the
// events, their identifiers, their contents) counts against max_bytes. An
// event that finds no room is counted as missed; a measurement whose
// contents find no room goes without them (its figures still count).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "monitoring/device_table.hpp"
#include "core/events.hpp"

namespace webproxy {

class DeviceFeed {
public:
    static constexpr std::size_t max_events = 16384;
    static constexpr std::size_t max_bytes = std::size_t{8} << 20;

    // --- the back-end thread ---
    // An AoA or CL AoA chunk was dropped for its sample count.
    void chunk_dropped(Feature feature, const Value& identifier);
    // A complete AoA or CL AoA measurement: its analysis packet.
    void aoa_measurement(Feature feature, const Value& identifier, const Value& packet);
    // An HADM analysis; tones are given when it succeeded.
    void hadm_outcome(const Value& identifier, bool succeeded, double rtt_mean_raw, double rssi, const HadmTones* tones);

    // --- the monitoring thread ---
    // The events handed over since the last call, oldest first.
    std::vector<DeviceEvent> take();
    // Events lost because max_events were waiting, and measurements handed
    // over without their contents because of max_bytes, so far.
    std::uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }
    std::uint64_t contents_skipped() const { return skipped_.load(std::memory_order_relaxed); }

private:
    void put(DeviceEvent event, std::size_t contents_bytes);

    std::mutex mutex_;  // guards the two below, held only to append or swap
    std::vector<DeviceEvent> pending_;
    std::size_t pending_bytes_ = 0;
    std::atomic<std::uint64_t> missed_{0};
    std::atomic<std::uint64_t> skipped_{0};
};

// The compact copy of a successful HADM analysis: per tone (at most
// DeviceTable::max_hadm_tones) its i_freq, i_rtt_dist and the DC-corrected
// I/Q of each antenna path (at most max_hadm_paths).
HadmDrawing make_hadm_drawing(const HadmTones& tones, double rtt_mean_raw, double rssi);

// What an AoA or CL AoA analysis packet hands over (at most
// DeviceTable::max_aoa_chunks chunks), and the mean of its chunks' rssi.
AoaHandover aoa_handover(const Value& packet, double& mean_rssi);

}  // namespace webproxy
