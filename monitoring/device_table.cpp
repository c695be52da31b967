/*
 * Keeps a bounded record of each device from the events handed in. A batch enters through
 * apply_all, which discards measurement contents that a later event replaces, and apply then files
 * each event under its device. The devices stand in a list ordered by when they were last seen,
 * with an index from identifier to list place; the two must change together. Pushing out and
 * expiring both work from the front of that list, so they rely on events coming in time order.
 */
#include "monitoring/device_table.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace webproxy {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The length of the longest prefix of at most `limit` bytes that ends at a
// character's end (text is UTF-8).
std::size_t whole_characters(std::string_view text, std::size_t limit) {
    // A byte of the form 10xxxxxx at the cut means that the cut falls inside a character, so it
    // moves back to that character's first byte. For "a" followed by a two-byte character and a
    // limit of 2, the result is 1.
    std::size_t end = std::min(limit, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// A null pointer and a value of another kind both give NaN, so the result of a lookup can be
// passed straight in.
double number_or_nan(const Value* value) {
    return value && value->is_number() ? value->as_double() : not_a_number;
}

// The whole text must be one decimal number within 64 bits: an empty text, "12a" or a number out
// of range gives nothing.
std::optional<std::int64_t> offset_of(std::string_view text) {
    std::int64_t offset = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), offset);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return offset;
}

}  // namespace

void ValueHistory::add(DeviceClock::time_point t, double value) {
    if (!std::isfinite(value)) return;
    const std::int64_t s = step_of(t);
    // Slots are reused, so those of the steps passed since the newest are cleared first. From step
    // 100 to 103 that is 101 to 103; after a long gap, say to 500, only the last 60 steps, 441 to
    // 500, each slot once.
    if (s > newest_) {
        for (std::int64_t k = std::max(newest_ + 1, s - std::int64_t{points} + 1); k <= s; ++k)
            buckets_[ring_slot(k, points)] = {};
        newest_ = s;
    }
    // A step this old shares its slot with a newer one: with newest 100, step 40 would be added to
    // the bucket of step 100.
    if (s <= newest_ - std::int64_t{points}) return;
    Bucket& bucket = buckets_[ring_slot(s, points)];
    bucket.sum += value;
    ++bucket.count;
}

std::array<double, ValueHistory::points> ValueHistory::means(DeviceClock::time_point now) const {
    std::array<double, points> out;
    const std::int64_t last = step_of(now);
    for (std::size_t k = 0; k < points; ++k) {
        const std::int64_t s = last - std::int64_t{points} + 1 + static_cast<std::int64_t>(k);
        // A slot is read only if its step lies within the 60 up to the newest. With newest 100 and
        // now at 103, steps 101 to 103 give NaN, although their slots still hold steps 41 to 43.
        const bool kept = s <= newest_ && s > newest_ - std::int64_t{points};
        const Bucket& bucket = buckets_[ring_slot(s, points)];
        out[k] = kept && bucket.count ? bucket.sum / bucket.count : not_a_number;
    }
    return out;
}

std::int64_t ValueHistory::step_of(DeviceClock::time_point t) {
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()) / step);
}

double Device::rate(Feature feature, DeviceClock::time_point now) const {
    const FeatureFigures& f = figures(feature);
    if (!f.measurements) return 0;
    // Counts from the later of the first measurement and the window's start, so a new feature is
    // not averaged over time before it began: 6 measurements since a first one 3 seconds ago give
    // 2 per second. The floor of one second keeps a measurement made just now from giving a huge
    // rate.
    const auto since = std::max(f.first_measurement, f.recent.start(now));
    const double seconds = std::max(1.0, std::chrono::duration<double>(now - since).count());
    return static_cast<double>(f.recent.count(now)) / seconds;
}

std::string DeviceTable::key_of(const Value& identifier) {
    const std::string written = identifier.is_string() ? std::string() : to_packet_text(identifier);
    const std::string_view text = identifier.is_string() ? std::string_view(identifier.as_string()) : written;
    if (text.size() <= max_identifier_bytes && is_ascii(text)) return std::string(text);
    // Only the beginning is made valid UTF-8 (the packet writer puts U+FFFD
    // for bytes that are not; read back, the text is UTF-8): its first
    // max_identifier_bytes bytes, and the rest of a character begun there.
    const bool whole = text.size() <= max_identifier_bytes + 3;
    std::string literal;
    append_json_string(literal, whole ? text : text.substr(0, max_identifier_bytes + 3));
    std::string key = parse_json(literal).as_string();
    // A text short enough before the conversion can still be too long after it, since U+FFFD takes
    // three bytes; it is then cut and marked like a longer one.
    if (whole && key.size() <= max_identifier_bytes) return key;
    // The mark takes 20 characters, "...#" and 16 hex digits, which leaves 108 of the 128 bytes
    // for the beginning. The hash is of the text as received, so long identifiers that differ only
    // after the cut still get different marks, barring a collision.
    char mark[24];
    std::snprintf(mark, sizeof mark, "...#%016llx",
                  static_cast<unsigned long long>(std::hash<std::string_view>{}(text)));
    key.resize(whole_characters(key, max_identifier_bytes - std::string_view(mark).size()));
    return key + mark;
}

Device& DeviceTable::device_for(const std::string& key, DeviceClock::time_point time) {
    if (auto found = index_.find(key); found != index_.end()) {
        // Splicing moves the node without copying it, so the iterator in the index stays valid
        // while the device becomes the most recently seen.
        devices_.splice(devices_.end(), devices_, found->second);
        return *found->second;
    }
    if (devices_.size() >= max_devices) {
        // The index entry goes first, because its key is read from the device about to be removed.
        index_.erase(devices_.front().identifier);
        devices_.pop_front();
        left_out_.add(time);
    }
    Device& device = devices_.emplace_back();
    device.identifier = key;
    device.first_seen = time;
    index_.emplace(key, std::prev(devices_.end()));
    return device;
}

void DeviceTable::apply(DeviceEvent event) {
    Device& device = device_for(event.identifier, event.time);
    device.last_seen = event.time;
    FeatureFigures& figures = device.figures(event.feature);
    figures.seen = true;
    if (event.kind == DeviceEvent::Kind::chunk_dropped) {
        ++figures.chunks_dropped;
        return;
    }
    // The count is tested before it is raised, so the time is set by the first measurement alone.
    // Dropped chunks have returned above and do not count towards the rate.
    if (!figures.measurements++) figures.first_measurement = event.time;
    figures.recent.add(event.time);
    if (event.kind == DeviceEvent::Kind::aoa_measurement) {
        figures.latest_rssi = event.rssi;
        // An event without contents still updates the figures but leaves the earlier drawing in
        // place.
        if (event.aoa) {
            auto& latest = device.latest_aoa[event.feature == Feature::cl_aoa ? 1 : 0];
            latest = std::make_unique<AoaDrawing>(make_aoa_drawing(*event.aoa, event.time));
        }
        return;
    }
    if (device.hadm_outcomes.size() == kept_outcomes) device.hadm_outcomes.pop_front();
    device.hadm_outcomes.push_back({event.time, event.succeeded});
    // A failed analysis counts as a measurement and an outcome, yet the distance, rssi and drawing
    // of the last success remain.
    if (!event.succeeded) {
        ++device.hadm_subset_failures;
        return;
    }
    device.hadm_rtt_mean_raw = event.rtt_mean_raw;
    device.hadm_rssi = event.rssi;
    device.rtt_history.add(event.time, event.rtt_mean_raw);
    if (event.hadm) {
        device.latest_hadm = std::move(event.hadm);
        device.latest_hadm->time = event.time;
    }
}

void DeviceTable::apply_all(std::vector<DeviceEvent> events) {
    // The keys are views into the events' identifiers, so the events must not be moved until the
    // backward pass is done.
    std::unordered_map<std::string_view, std::array<bool, 2>> drawn;  // by identifier: AoA, CL AoA
    // Going backwards, the first event with contents for a device and feature is the latest, and
    // earlier ones lose theirs. Of three such measurements all three are counted but only the
    // third is drawn.
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (!event->aoa) continue;
        bool& latest = drawn[event->identifier][event->feature == Feature::cl_aoa ? 1 : 0];
        if (latest) event->aoa.reset();
        latest = true;
    }
    for (DeviceEvent& event : events) apply(std::move(event));
}

void DeviceTable::expire(DeviceClock::time_point now) {
    // The front is the least recently seen, so the loop can stop at the first device still within
    // the window.
    while (!devices_.empty() && now - devices_.front().last_seen >= window) {
        index_.erase(devices_.front().identifier);
        devices_.pop_front();
    }
}

// The pointer holds only until the device is pushed out or expires, so it should not be kept
// across apply or expire.
const Device* DeviceTable::find(std::string_view identifier) const {
    const auto found = index_.find(std::string(identifier));
    return found == index_.end() ? nullptr : &*found->second;
}

AoaDrawing make_aoa_drawing(const AoaHandover& handover, DeviceClock::time_point time) {
    AoaDrawing drawing;
    drawing.time = time;
    drawing.handle = handover.handle;
    drawing.channel = handover.channel;
    drawing.samples_length = handover.samples_length;
    drawing.antenna_told = handover.antenna_told;
    drawing.cut = handover.cut;

    std::vector<std::pair<std::int64_t, const AoaHandover::Chunk*>> chunks;
    for (const auto& chunk : handover.chunks)
        if (const auto offset = offset_of(chunk.offset)) chunks.emplace_back(*offset, &chunk);
    // Chunks come in the packet's order; sorting by the offset's number makes the samples run by
    // index, and makes the bound below cut the highest offsets.
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [offset, chunk] : chunks) {
        Value read_back;
        const Value* samples = &chunk->samples;
        if (samples->is_written()) {
            try {
                // Kept in a variable outside the block because samples points into it during the
                // loop below. Text that does not parse costs only its own chunk.
                read_back = parse_json(samples->written_text());
            } catch (const JsonError&) {
                continue;
            }
            samples = &read_back;
        }
        if (!samples->is_array()) continue;
        std::int64_t index = offset;  // kept as 32 bits: a measurement of 2^31 samples is not drawn truly anyway
        for (const Value& sample : samples->as_array()) {
            // Tested before adding, so exactly 1024 samples are not marked as cut; one more is
            // needed.
            if (drawing.samples.size() == DeviceTable::max_aoa_samples) {
                drawing.cut = true;
                return drawing;
            }
            const Object* object = sample.is_object() ? &sample.as_object() : nullptr;
            drawing.samples.push_back({static_cast<std::int32_t>(std::clamp<std::int64_t>(index++, INT32_MIN, INT32_MAX)),
                                       static_cast<float>(number_or_nan(object ? object->find("i") : nullptr)),
                                       static_cast<float>(number_or_nan(object ? object->find("q") : nullptr)),
                                       static_cast<float>(chunk->antenna)});
        }
    }
    return drawing;
}

}  // namespace webproxy
