/*
 * Keeps the open AoA and CL AoA records within one byte limit by discarding those that have gone
 * longest without a chunk. record_for_chunk charges a chunk before the caller stores it and moves
 * its record to the end of order_; release and emptied give bytes back. bytes_ is the sum over the
 * entries of order_, and each record's place points to its entry, so the tables, order_ and bytes_
 * must change together.
 */
#include "processing/open_record_budget.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "core/console.hpp"
#include "formats/conversions.hpp"

namespace webproxy {

namespace {

// Whole MiB are shortened: 67108864 gives "64 MiB", 1000 gives "1000 bytes".
std::string size_text(std::size_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// What a record's place costs besides its keys' values: the map entries of
// its three levels and its entry in the order.
constexpr std::size_t record_overhead = 512;

}  // namespace

OpenRecord& OpenRecordBudget::record_for_chunk(AoaRawData& table, Feature feature, const Value& identifier,
                                               const Value& handle, const Value& channel, std::size_t chunk_bytes,
                                               const Outputs& outputs) {
    // Keys that cannot be keys fail before anything changes.
    const ValueKeyHash hash;
    for (const Value* key : {&identifier, &handle, &channel}) hash(*key);
    // A chunk too large even for an empty budget is refused before other records are discarded for
    // it in vain.
    const std::size_t key_bytes = record_overhead + identifier.heap_bytes() + handle.heap_bytes() + channel.heap_bytes();
    if (chunk_bytes + key_bytes > limit_)
        throw JsonError("a chunk that needs " + std::to_string(chunk_bytes + key_bytes) +
                        " bytes does not fit into the " + size_text(limit_) +
                        " that open AoA and CL AoA records may hold");
    while (bytes_ + chunk_bytes + key_bytes > limit_ && !order_.empty()) discard_oldest(outputs);

    // Looked up only after the discarding, which may have erased this very record; an earlier
    // reference would dangle.
    OpenRecord& record = table.get_or_create(identifier).get_or_create(handle).get_or_create(channel);
    if (record.place) {
        // splice moves the list node itself, so the iterator in place stays valid.
        order_.splice(order_.end(), order_, *record.place);
    } else {
        order_.push_back({&table, feature, identifier, handle, channel, key_bytes, key_bytes});
        record.place = std::prev(order_.end());
        bytes_ += key_bytes;
    }
    (*record.place)->bytes += chunk_bytes;
    bytes_ += chunk_bytes;
    return record;
}

// Needs a record with a place. The key share stays charged while the entry exists: of 1600 bytes
// with 600 for keys, at most 1000 are released.
void OpenRecordBudget::release(OpenRecord& record, std::size_t bytes) {
    OpenRecordEntry& entry = **record.place;
    bytes = std::min(bytes, entry.bytes - entry.key_bytes);
    entry.bytes -= bytes;
    bytes_ -= bytes;
}

void OpenRecordBudget::emptied(OpenRecord& record) {
    OpenRecordEntry& entry = **record.place;
    release(record, entry.bytes - entry.key_bytes);
}

// Needed before a table goes away, since discard_oldest follows entry.table. The places of its
// records dangle afterwards.
void OpenRecordBudget::forget(const AoaRawData& table) {
    std::erase_if(order_, [&](const OpenRecordEntry& entry) {
        if (entry.table != &table) return false;
        bytes_ -= entry.bytes;
        return true;
    });
}

// The entry is moved out first because its keys are still needed after pop_front. Maps left empty
// are erased too, from the channel level upwards.
void OpenRecordBudget::discard_oldest(const Outputs& outputs) {
    const OpenRecordEntry entry = std::move(order_.front());
    order_.pop_front();
    bytes_ -= entry.bytes;
    if (HandleRecords* handles = entry.table->find(entry.identifier)) {
        if (ChannelRecords* channels = handles->find(entry.handle)) {
            channels->erase(entry.channel);
            if (channels->empty()) handles->erase(entry.handle);
        }
        if (handles->empty()) entry.table->erase(entry.identifier);
    }
    // Limits only the console lines; the record is already gone either way.
    const auto left_out = reports_.allow();
    if (!left_out) return;
    std::string line = "Open " + std::string(name_of(entry.feature)) + " record discarded, " +
                       std::to_string(entry.bytes) + " bytes (open AoA and CL AoA records may hold " +
                       size_text(limit_) + "): identifier " + shown_text(entry.identifier) + ", handle " +
                       shown_text(entry.handle) + ", channel " + shown_text(entry.channel) +
                       ReportLimiter::left_out_note(*left_out, "more discarded");
    error_lines(outputs)(std::move(line));
}

}  // namespace webproxy
