#include "monitoring/device_feed.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "formats/conversions.hpp"

namespace webproxy {

namespace {

const Value* member_of(const Value& value, std::string_view key) {
    return value.is_object() ? value.as_object().find(key) : nullptr;
}

// What a text takes from the heap: nothing while it fits in the string itself.
std::size_t string_heap_bytes(const std::string& text) {
    return text.capacity() > std::string().capacity() ? allocation_bytes(text.capacity() + 1) : 0;
}

// The kept samples of a chunk held as built values: the first `room`
// elements (a written text is shared whole).
Value bounded_samples(const Value& samples, std::size_t room) {
    if (!samples.is_array() || samples.as_array().size() <= room) return samples;
    const Array& all = samples.as_array();
    return Value(Array(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(room)));
}

// A handle or channel as kept for showing (it is never used as a key): a
// number, true, false or null as it is, a text or an integer of more than
// 64 characters cut as a console line cuts it, an array or an object as its
// text, cut the same way.
Value shown_value(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::String: return value.as_string().size() <= max_shown_characters ? value : Value(shown_text(value));
    case Value::Kind::BigInt:
        return value.as_big_integer().digits.size() <= max_shown_characters ? value : Value(shown_text(value));
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Written: return Value(shown_text(value));
    default: return value;
    }
}

std::size_t contents_bytes(const AoaHandover& handover) {
    std::size_t bytes = sizeof(AoaHandover) + handover.chunks.size() * sizeof(AoaHandover::Chunk) +
                        handover.handle.heap_bytes() + handover.channel.heap_bytes();
    for (const auto& chunk : handover.chunks) bytes += string_heap_bytes(chunk.offset) + chunk.samples.heap_bytes();
    return bytes;
}

// What an event takes besides its measurement's contents.
std::size_t event_bytes(const DeviceEvent& event) { return sizeof(DeviceEvent) + string_heap_bytes(event.identifier); }

}  // namespace

AoaHandover aoa_handover(const Value& packet, double& mean_rssi) {
    AoaHandover handover;
    mean_rssi = not_a_number;
    if (const Value* handle = member_of(packet, "connHandle")) handover.handle = shown_value(*handle);
    if (const Value* channel = member_of(packet, "channel")) handover.channel = shown_value(*channel);
    const Value* acc_data = member_of(packet, "acc_data");
    if (!acc_data) return handover;

    if (const Value* rssi = member_of(*acc_data, "rssi"); rssi && rssi->is_array()) {
        double sum = 0;
        std::size_t count = 0;
        for (const Value& v : rssi->as_array())
            if (v.is_number()) sum += v.as_double(), ++count;
        if (count) mean_rssi = sum / static_cast<double>(count);
    }
    if (const Value* length = member_of(*acc_data, "samplesLength"); length && length->kind() == Value::Kind::Int)
        handover.samples_length = length->as_int64();

    const Value* chunks = member_of(*acc_data, "offset_vs_samples");
    if (!chunks || !chunks->is_object()) return handover;
    const Object& by_offset = chunks->as_object();
    // The k-th antenna entry belongs to the k-th chunk that arrived, and the
    // offsets stand in the order of their first chunk: with one entry per
    // offset (no chunk came twice), entry k is the antenna of offset k. The
    // entries are the chunks' own only for the triangular array.
    const Value* antenna = member_of(*acc_data, "antenna");
    const Value* ant_type = member_of(packet, "ant_type");
    handover.antenna_told = ant_type && ant_type->is_string() && ant_type->as_string() == "lumarq_aoa_triangular_ant" &&
                            antenna && antenna->is_array() && antenna->as_array().size() == by_offset.size();

    handover.chunks.reserve(std::min(by_offset.size(), DeviceTable::max_aoa_chunks));
    std::size_t room = DeviceTable::max_aoa_samples;
    std::size_t k = 0;
    for (const auto& [offset, samples] : by_offset) {
        if (k == DeviceTable::max_aoa_chunks) {
            handover.cut = true;
            break;
        }
        // An offset beyond 64 bits files a chunk but is never drawn.
        if (offset.size() > std::numeric_limits<std::int64_t>::digits10 + 2) {
            ++k;
            continue;
        }
        double chunk_antenna = not_a_number;
        if (handover.antenna_told) {
            const Value& entry = antenna->as_array()[k];
            if (entry.is_number()) chunk_antenna = entry.as_double();
        }
        Value kept = bounded_samples(samples, room);
        if (kept.is_array()) room -= kept.as_array().size();
        handover.chunks.push_back({offset, std::move(kept), chunk_antenna});
        ++k;
    }
    return handover;
}

HadmDrawing make_hadm_drawing(const HadmTones& tones, double rtt_mean_raw, double rssi) {
    HadmDrawing drawing;
    drawing.rtt_mean_raw = rtt_mean_raw;
    drawing.rssi = rssi;
    drawing.paths = std::min(tones.paths, DeviceTable::max_hadm_paths);
    const std::size_t per_tone = 4 * tones.paths;
    std::size_t rows = std::min({tones.freq.size(), tones.rtt_dist.size(), DeviceTable::max_hadm_tones});
    if (per_tone) rows = std::min(rows, tones.iq.size() / per_tone);
    drawing.tones.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        HadmTone& tone = drawing.tones.emplace_back();
        tone.freq = tones.freq[row];
        tone.rtt_dist = tones.rtt_dist[row];
        for (std::size_t c = 0; c < 4 * drawing.paths; ++c)
            tone.iq[c] = static_cast<float>(tones.iq[row * per_tone + c]);
    }
    return drawing;
}

void DeviceFeed::put(DeviceEvent event, std::size_t contents_bytes) {
    event.time = DeviceClock::now();
    std::size_t bytes = event_bytes(event);
    std::unique_ptr<AoaHandover> stripped_aoa;  // destroyed outside the lock
    std::unique_ptr<HadmDrawing> stripped_hadm;
    bool missed = false;
    bool skipped = false;
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= max_events || pending_bytes_ + bytes > max_bytes) {
            missed = true;
        } else {
            if (contents_bytes && pending_bytes_ + bytes + contents_bytes > max_bytes) {
                stripped_aoa = std::move(event.aoa);
                stripped_hadm = std::move(event.hadm);
                skipped = true;
            } else {
                bytes += contents_bytes;
            }
            pending_bytes_ += bytes;
            pending_.push_back(std::move(event));
        }
    }
    if (missed) missed_.fetch_add(1, std::memory_order_relaxed);
    if (skipped) skipped_.fetch_add(1, std::memory_order_relaxed);
}

void DeviceFeed::chunk_dropped(Feature feature, const Value& identifier) {
    DeviceEvent event;
    event.kind = DeviceEvent::Kind::chunk_dropped;
    event.feature = feature;
    event.identifier = DeviceTable::key_of(identifier);
    put(std::move(event), 0);
}

void DeviceFeed::aoa_measurement(Feature feature, const Value& identifier, const Value& packet) {
    DeviceEvent event;
    event.kind = DeviceEvent::Kind::aoa_measurement;
    event.feature = feature;
    event.identifier = DeviceTable::key_of(identifier);
    event.aoa = std::make_unique<AoaHandover>(aoa_handover(packet, event.rssi));
    const std::size_t bytes = contents_bytes(*event.aoa);
    put(std::move(event), bytes);
}

void DeviceFeed::hadm_outcome(const Value& identifier, bool succeeded, double rtt_mean_raw, double rssi,
                              const HadmTones* tones) {
    DeviceEvent event;
    event.kind = DeviceEvent::Kind::hadm_outcome;
    event.feature = Feature::hadm;
    event.identifier = DeviceTable::key_of(identifier);
    event.succeeded = succeeded;
    event.rtt_mean_raw = rtt_mean_raw;
    event.rssi = rssi;
    std::size_t bytes = 0;
    if (succeeded && tones) {
        event.hadm = std::make_unique<HadmDrawing>(make_hadm_drawing(*tones, rtt_mean_raw, rssi));
        bytes = sizeof(HadmDrawing) + event.hadm->tones.size() * sizeof(HadmTone);
    }
    put(std::move(event), bytes);
}

std::vector<DeviceEvent> DeviceFeed::take() {
    std::vector<DeviceEvent> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(pending_);
        pending_bytes_ = 0;
    }
    return taken;
}

}  // namespace webproxy
