#pragma once
// Assembly of AoA and CL AoA measurements from their chunks. Both features run
// the same procedure; AoaBranch holds what differs between them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "formats/json_value.hpp"
#include "processing/capture_writers.hpp"
#include "processing/feature_settings.hpp"
#include "processing/metrics.hpp"
#include "processing/text_sink.hpp"

namespace webproxy {

// Keys compared by value: numbers by numeric value (1 and 1.0 are one key),
// a text never equals a number. A real NaN key equals another NaN, so that
// chunks keyed by NaN still meet in one record. Arrays and objects cannot be
// keys (JsonError).
struct ValueKeyHash {
    std::size_t operator()(const Value& key) const;
};
struct ValueKeyEqual {
    bool operator()(const Value& a, const Value& b) const;
};

template <class T>
class ValueKeyedMap {
public:
    // The entry of key, made empty when absent.
    T& get_or_create(const Value& key) { return entries_[key]; }
    const T* find(const Value& key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

private:
    std::unordered_map<Value, T, ValueKeyHash, ValueKeyEqual> entries_;
};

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

// Whether every offset 0, max_samples_per_packet, ... below samplesLength holds samples.
bool is_all_offset_exists(const AccumulationRecord& record, std::int64_t max_samples_per_packet = 32);

// identifier -> handle -> channel -> record
using ChannelRecords = ValueKeyedMap<AccumulationRecord>;
using HandleRecords = ValueKeyedMap<ChannelRecords>;
using AoaRawData = ValueKeyedMap<HandleRecords>;

struct AoaBranch {
    std::string_view handle_key;  // payload member naming the handle
    std::string_view feature;     // feature word of packets and capture file names
    std::string_view drop_name;   // first word of the drop line
    Feature metrics_feature;      // what the branch is counted under
};

inline constexpr AoaBranch AOA_BRANCH{"connHandle", "aoa", "RTLS_CMD_AOA_RESULT_RAW", Feature::aoa};
inline constexpr AoaBranch CL_AOA_BRANCH{"syncHandle", "cl_aoa", "RTLS_CMD_CL_AOA_RESULT_RAW", Feature::cl_aoa};

// The sample count the settings imply: 624 unless filtering is 0, else
// trunc((74 / slot_duration + 8) * sample_rate) in double arithmetic, step by
// step. The result is a whole number, possibly beyond 64 bits. JsonError for a
// slot duration of 0, a setting that is not a number, or a count that is not finite.
double calc_sample_count(const AoaSettings& settings);

// Where an emitted measurement goes.
struct AoaOutputs {
    const Outputs& outputs;
    Captures& captures;
};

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
void save_sample_to_csv(Captures& captures, std::string_view feature, const Value& identifier,
                        const Value& announced, std::shared_ptr<const Value> packet);

// How the branch may use the chunk's samples: take them out of the message
// when no later branch reads it, copy them otherwise.
enum class SamplesUse { copy, take };

// Handles one chunk (the parsed message) of the given identifier. Returns
// false when the chunk was dropped for its sample count: the handling of the
// message ends there. Other faults raise; what earlier steps stored stays.
bool handle_aoa_raw_result(const AoaBranch& branch, AoaRawData& raw_data, const AoaSettings& settings,
                           Value& message, const Value& identifier, SamplesUse samples_use,
                           const AoaOutputs& out);

}  // namespace webproxy
