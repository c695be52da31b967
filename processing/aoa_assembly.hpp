#pragma once
// Assembly of AoA and CL AoA measurements from their chunks. Both features run
// the same procedure; AoaBranch holds what differs between them.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/console.hpp"
#include "core/feature.hpp"
#include "core/outputs.hpp"
#include "formats/json_value.hpp"
#include "processing/capture_writers.hpp"
#include "processing/feature_settings.hpp"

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
    T* find(const Value& key) {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    void erase(const Value& key) { entries_.erase(key); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    // visit(key, entry) for each entry, in no particular order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [key, entry] : entries_) visit(key, entry);
    }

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

struct OpenRecordEntry;
using OpenRecordOrder = std::list<OpenRecordEntry>;

// A record in its state table, with its place in the order in which the
// open records were last given a chunk (OpenRecordBudget).
struct OpenRecord : AccumulationRecord {
    std::optional<OpenRecordOrder::iterator> place;
};

// identifier -> handle -> channel -> record
using ChannelRecords = ValueKeyedMap<OpenRecord>;
using HandleRecords = ValueKeyedMap<ChannelRecords>;
using AoaRawData = ValueKeyedMap<HandleRecords>;

// Where an open record lives, the bytes it holds and the part of them that
// its keys take.
struct OpenRecordEntry {
    AoaRawData* table;
    Feature feature;
    Value identifier, handle, channel;
    std::size_t bytes = 0;
    std::size_t key_bytes = 0;
};

// The bytes that the open AoA and CL AoA records hold together, kept within
// a budget: when a chunk would take them past it, the records that have
// waited longest for a chunk are discarded first, one standard-error line a
// second telling of it. Counted chunk by chunk, never by a walk of the
// records. Legitimate traffic keeps a few measurements of some kilobytes
// open at a time.
class OpenRecordBudget {
public:
    static constexpr std::size_t default_limit = std::size_t{64} << 20;

    explicit OpenRecordBudget(std::size_t limit = default_limit) : limit_(limit) {}
    OpenRecordBudget(const OpenRecordBudget&) = delete;
    OpenRecordBudget& operator=(const OpenRecordBudget&) = delete;

    // The record of the key in table, made when absent, after room has been
    // made for chunk_bytes more (discarding the records that waited longest,
    // this key's own among them); counted with them and marked as the
    // latest. JsonError, with nothing changed, for a chunk that does not fit
    // into the budget even alone.
    OpenRecord& record_for_chunk(AoaRawData& table, Feature feature, const Value& identifier,
                                 const Value& handle, const Value& channel, std::size_t chunk_bytes,
                                 const Outputs& outputs);
    // Part of what the record was counted with has left it (samples replaced).
    void release(OpenRecord& record, std::size_t bytes);
    // The record was emitted and is fresh again: its keys alone are counted.
    void emptied(OpenRecord& record);
    // Every record of table is gone (an enable acknowledgement).
    void forget(const AoaRawData& table);

    std::size_t bytes() const { return bytes_; }
    std::size_t limit() const { return limit_; }

private:
    void discard_oldest(const Outputs& outputs);

    std::size_t limit_;
    std::size_t bytes_ = 0;
    OpenRecordOrder order_;  // the record that waited longest first
    ReportLimiter reports_{std::chrono::seconds(1)};
};

struct AoaBranch {
    std::string_view handle_key;  // payload member naming the handle
    Feature feature;              // of packets, capture file names and counts
    std::string_view drop_name;   // first word of the drop line
};

inline constexpr AoaBranch AOA_BRANCH{"connHandle", Feature::aoa, "RTLS_CMD_AOA_RESULT_RAW"};
inline constexpr AoaBranch CL_AOA_BRANCH{"syncHandle", Feature::cl_aoa, "RTLS_CMD_CL_AOA_RESULT_RAW"};

// The sample count the settings imply: 624 unless filtering is 0, else
// trunc((74 / slot_duration + 8) * sample_rate) in double arithmetic, step by
// step. The result is a whole number, possibly beyond 64 bits. JsonError for a
// slot duration of 0, a setting that is not a number, or a count that is not finite.
double calc_sample_count(const AoaSettings& settings);
// A sample count in decimal; a whole double of any size is written exactly.
std::string whole_number_text(double count);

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
void save_sample_to_csv(Captures& captures, Feature feature, const Value& identifier,
                        const Value& announced, std::shared_ptr<const Value> packet);

// How the branch may use the chunk's samples: take them out of the message
// when no later branch reads it, copy them otherwise.
enum class SamplesUse { copy, take };

// The open records of both features and their budget.
struct AoaState {
    AoaRawData& raw_data;  // the branch's own feature
    OpenRecordBudget& budget;
};

// Handles one chunk (the parsed message) of the given identifier. Returns
// false when the chunk was dropped for its sample count: the handling of the
// message ends there. Other faults raise; what earlier steps stored stays.
bool handle_aoa_raw_result(const AoaBranch& branch, const AoaState& state, const AoaSettings& settings,
                           Value& message, const Value& identifier, SamplesUse samples_use,
                           const AoaOutputs& out);

// The payload members that the branch reads, each null when absent: from a
// parsed message, or from a chunk read straight into a typed record. Read
// in this order; an absent one ends the handling where it is read.
struct AoaChunkMembers {
    const Value* handle;  // connHandle or syncHandle
    const Value* offset;
    const Value* channel;
    const Value* samplesLength;
    const Value* rssi;
    const Value* antenna;  // read only for the triangular antenna type
    Value* samples;
};

// The same handling of the members of a chunk.
bool handle_aoa_chunk(const AoaBranch& branch, const AoaState& state, const AoaSettings& settings,
                      const AoaChunkMembers& chunk, const Value& identifier, SamplesUse samples_use,
                      const AoaOutputs& out);

}  // namespace webproxy
