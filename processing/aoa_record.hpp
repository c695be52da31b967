#pragma once
// One AoA or CL AoA measurement in progress (acc_data), and its JSON form.

#include <charconv>
#include <cstdint>
#include <string>

#include "formats/json_value.hpp"

namespace webproxy {

// One measurement in progress (acc_data). The five lists get one entry per
// accepted chunk, in arrival order; offset_vs_samples keeps each offset (as
// its decimal text) where it first arrived.
struct AccumulationRecord {
    Array rssi;
    Array antenna;
    std::int64_t samplesLength = -1;
    Object offset_vs_samples;
    Array slot_duration;
    Array sample_rate;
    Array filtering;
};

// The JSON form of a record, its members in packet order.
Value acc_data_of(AccumulationRecord&& record);

// The key of a chunk's samples in offset_vs_samples: the offset in decimal.
inline std::string offset_key(std::int64_t offset) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, offset).ptr);
}

// Whether every offset 0, max_samples_per_packet, ... below samplesLength holds samples.
bool is_all_offset_exists(const AccumulationRecord& record, std::int64_t max_samples_per_packet = 32);

}  // namespace webproxy
