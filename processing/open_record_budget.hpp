#pragma once
// The open AoA and CL AoA records, keyed identifier -> handle -> channel, and
// the budget of bytes that they hold together.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>

#include "core/console.hpp"
#include "core/feature.hpp"
#include "core/outputs.hpp"
#include "formats/json_value.hpp"
#include "processing/aoa_record.hpp"
#include "processing/value_keyed_map.hpp"

namespace webproxy {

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

}  // namespace webproxy
