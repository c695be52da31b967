/*
 * Moves an accumulated measurement into its JSON object, and tells from the stored offset keys
 * whether its chunks are all there.
 */
#include "processing/aoa_record.hpp"

#include <utility>

namespace webproxy {

Value acc_data_of(AccumulationRecord&& record) {
    Object acc_data;
    acc_data.reserve(7);
    acc_data.set("rssi", std::move(record.rssi));
    acc_data.set("antenna", std::move(record.antenna));
    acc_data.set("samplesLength", Value(record.samplesLength));
    acc_data.set("offset_vs_samples", std::move(record.offset_vs_samples));
    acc_data.set("slot_duration", std::move(record.slot_duration));
    acc_data.set("sample_rate", std::move(record.sample_rate));
    acc_data.set("filtering", std::move(record.filtering));
    return acc_data;
}

bool is_all_offset_exists(const AccumulationRecord& record, std::int64_t max_samples_per_packet) {
    // A samplesLength of 70 with the default step needs offsets 0, 32 and 64; a length of 0 or the
    // initial -1 passes without a lookup.
    for (std::int64_t offset = 0; offset < record.samplesLength; offset += max_samples_per_packet)
        if (!record.offset_vs_samples.contains(offset_key(offset))) return false;
    return true;
}

}  // namespace webproxy
