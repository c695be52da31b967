#pragma once
// The AoA capture file of an AoA or CL AoA analysis packet: one CR LF line
// per sample.

#include <memory>
#include <string>
#include <string_view>

#include "core/feature.hpp"
#include "formats/json_value.hpp"
#include "processing/capture/capture_writers.hpp"

namespace webproxy {

// The header line of the AoA capture file, with its CR LF.
inline constexpr std::string_view aoa_capture_header =
    "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering\r\n";

// The whole AoA capture file of an AoA or CL AoA analysis packet: the header
// and one CR LF line per sample, chunk offsets 0, 32, ... in ascending order.
// JsonError when the packet lacks what a line needs (a chunk, a sample's i or
// q, a per-chunk element).
std::string aoa_capture_text(const Value& packet);

// Saves the AoA capture file of an emitted packet, named after the feature
// word and the announced count as received. A packet whose lines cannot be
// made gives a file holding only the header line, reported as a shortfall.
void save_sample_to_csv(Captures& captures, Feature feature, const Value& identifier,
                        const Value& announced, std::shared_ptr<const Value> packet);

}  // namespace webproxy
