/*
 * Turns chunks into measurements: it computes the expected sample count, files each chunk, tests
 * whether a record is complete, and builds the packet and the CSV text of a capture. It also
 * bounds the memory of open records. The budget keeps a list of entries, the least recently used
 * first, and each record holds its position in that list, so the next chunk finds its entry
 * without a search. A record and its entry therefore have to come and go together.
 */
#include "processing/aoa_assembly.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/outputs.hpp"
#include "formats/conversions.hpp"
#include "formats/csv.hpp"
#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace webproxy {

namespace {

bool is_nan(const Value& v) { return v.is_real() && std::isnan(v.as_real()); }

std::string offset_key(std::int64_t offset) {
    // The longest result, -9223372036854775808, takes 20 characters. to_chars writes no
    // terminator, so the string is built up to the end that it returns.
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, offset).ptr);
}

// A member of an object that the branch may take from.
Value& member(Value& object, std::string_view key) {
    if (Value* v = object.as_object().find(key)) return *v;
    throw JsonError("missing member '" + std::string(key) + "'");
}

// Exact: an announced count beyond 64 bits equals no expected count.
bool equals_count(double count, std::optional<std::int64_t> announced) {
    return announced && count >= -9.2233720368547758e18 && count < 9.2233720368547758e18 &&
           static_cast<std::int64_t>(count) == *announced;
}

std::string size_text(std::size_t bytes) {
    // 67108864 is shown as "64 MiB", while 1000000 stays "1000000 bytes".
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// What a record's place costs besides its keys' values: the map entries of
// its three levels and its entry in the order.
constexpr std::size_t record_overhead = 512;

std::size_t heap_bytes_of(const Value* v) { return v ? v->heap_bytes() : 0; }

// What filing a chunk may add to its record: one entry in each of the five
// lists, the samples under their offset, and what those values hold.
std::size_t chunk_bytes(const AoaChunkMembers& chunk, const AoaSettings& settings, bool reads_antenna) {
    // An absent member counts as nothing here and raises later, when it is read. The sum is needed
    // before the chunk is filed, so that room can be made first.
    return 5 * sizeof(Value) + sizeof(Object::Member) + heap_bytes_of(chunk.rssi) +
           (reads_antenna ? heap_bytes_of(chunk.antenna) : 0) + heap_bytes_of(chunk.samples) +
           settings.slot_duration.heap_bytes() + settings.sample_rate.heap_bytes() + settings.filtering.heap_bytes();
}

// A member that the branch reads; an absent one ends the handling.
template <class V>
V& read(V* member, std::string_view key) {
    if (member) return *member;
    throw JsonError("missing member '" + std::string(key) + "'");
}

void emit(const AoaBranch& branch, AccumulationRecord& record, const AoaSettings& settings,
          const Value& identifier, const Value& handle, const Value& channel, const Value& announced,
          const AoaOutputs& out) {
    Object packet;
    packet.reserve(9);
    packet.set("feature", Value(name_of(branch.feature)));
    packet.set("algo", settings.algo);
    packet.set("algo_speed", settings.algo_speed);
    packet.set("ant_type", settings.ant_type);
    packet.set("identifier", identifier);
    packet.set("connHandle", handle);
    packet.set("channel", channel);
    packet.set("antenna", settings.selected_ant);
    packet.set("acc_data", acc_data_of(std::move(record)));

    // From here on the packet is const: the capture, the event and the sent text all draw on the
    // same value, and the capture may keep it after this function returns.
    auto shared = std::make_shared<const Value>(std::move(packet));
    if (settings.save_raw) save_sample_to_csv(out.captures, branch.feature, identifier, announced, shared);
    if (out.outputs.events) out.outputs.events->aoa_measurement({branch.feature, identifier, *shared});
    send_packet(out.outputs, branch.feature, identifier, to_packet_text(*shared));
    // acc_data_of moved the lists away, so the record is reset for the next measurement. Its place
    // in the budget is not part of AccumulationRecord and survives.
    record = AccumulationRecord{};
}

const Value& element(const Value& record, std::string_view key, std::size_t k) {
    const Array& values = record[key].as_array();
    // A record with fewer list entries than chunks raises here instead of being read past its end.
    if (k >= values.size())
        throw JsonError("'" + std::string(key) + "' has no element " + std::to_string(k));
    return values[k];
}

}  // namespace

// Writes one row per sample, going through the offsets in rising order, whatever the order in
// which the chunks were filed. For a samplesLength of 96 it looks up "0", "32" and "64", while k
// runs from 0 to 2. A missing offset or list element raises, and no partial text is returned.
std::string aoa_capture_text(const Value& packet) {
    const Value& channel = packet["channel"];
    const Value& record = packet["acc_data"];
    const std::int64_t samples_length = integer_converted(record["samplesLength"]);
    const Object& chunks = record["offset_vs_samples"].as_object();

    std::string channel_text;
    append_csv_value(channel_text, channel);

    std::string text(aoa_capture_header);
    // Room for 64 bytes a row. A negative length counts as 0, since it would become a huge size
    // once converted to an unsigned type.
    text.reserve(text.size() + static_cast<std::size_t>(std::max<std::int64_t>(samples_length, 0)) * 64);
    std::size_t k = 0;
    for (std::int64_t offset = 0; offset < samples_length; offset += 32, ++k) {
        const Value* samples = chunks.find(offset_key(offset));
        if (samples == nullptr) throw JsonError("no chunk at offset " + std::to_string(offset));
        const Value& rssi = element(record, "rssi", k);
        const Value& antenna = element(record, "antenna", k);
        const Value& slot_duration = element(record, "slot_duration", k);
        const Value& sample_rate = element(record, "sample_rate", k);
        const Value& filtering = element(record, "filtering", k);
        // The index restarts from each chunk's offset, so the first sample of the chunk at 64 is
        // numbered 64 however many samples the chunks before it held.
        std::int64_t sample_idx = offset;
        // Samples may be held as JSON text already written, which is parsed back here. The result
        // is a named value so that its array lives through the loop.
        const Value read_back = samples->is_written() ? parse_json(samples->written_text()) : Value();
        for (const Value& sample : (samples->is_written() ? read_back : *samples).as_array()) {
            const Value& i = sample["i"];
            const Value& q = sample["q"];
            text += "0,";
            text += std::to_string(sample_idx++);
            text += ',';
            append_csv_value(text, rssi);
            text += ',';
            append_csv_value(text, antenna);
            text += ',';
            text += channel_text;
            text += ',';
            append_csv_value(text, i);
            text += ',';
            append_csv_value(text, q);
            text += ',';
            append_csv_value(text, slot_duration);
            text += ',';
            append_csv_value(text, sample_rate);
            text += ',';
            append_csv_value(text, filtering);
            text += "\r\n";
        }
    }
    return text;
}

void save_sample_to_csv(Captures& captures, Feature feature, const Value& identifier,
                        const Value& announced, std::shared_ptr<const Value> packet) {
    std::vector<CaptureFile> files;
    // The callable shares ownership of the packet, so it can run after the caller has let go of
    // it. A standard exception is caught inside and becomes a file with the header line and a note
    // of the reason.
    files.push_back({feature, announced, [packet = std::move(packet)] {
                         try {
                             return CaptureText{aoa_capture_text(*packet), {}};
                         } catch (const std::exception& e) {
                             return CaptureText{std::string(aoa_capture_header),
                                                std::string("holds only its header line: ") + e.what()};
                         }
                     }});
    captures.save(identifier, std::move(files));
}

// Keys that compare equal must hash alike, so booleans and numbers all go through double: true, 1
// and 1.0 get one hash. Large integers that round to the same double share a hash too, and the
// comparison then decides.
std::size_t ValueKeyHash::operator()(const Value& key) const {
    switch (key.kind()) {
    case Value::Kind::Null: return 0x6e756c6cU;
    case Value::Kind::Bool: return std::hash<double>{}(key.as_bool() ? 1.0 : 0.0);
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::BigInt:
    case Value::Kind::Real: {
        const double d = key.as_double();
        // NaN has many bit patterns, which could hash differently; one fixed hash goes with
        // ValueKeyEqual, which takes any two NaNs as the same key.
        if (std::isnan(d)) return 0x4e614eU;
        return std::hash<double>{}(d + 0.0);  // -0.0 and 0.0 are one key
    }
    case Value::Kind::String: return std::hash<std::string>{}(key.as_string()) ^ 0x5bd1e995U;
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Written: break;
    }
    throw JsonError(std::string("an ") + key.kind_name() + " cannot be a key");
}

bool ValueKeyEqual::operator()(const Value& a, const Value& b) const {
    // NaN does not equal itself, so without the second test a record filed under it could not be
    // found again.
    return numeric_equal(a, b) || (is_nan(a) && is_nan(b));
}

// Moves the lists out, so the caller has to reset the record before filing into it again.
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

// Looks for each expected offset instead of counting chunks, so repeated or stray offsets cannot
// complete a record. For 624 samples in steps of 32 the offsets run from 0 to 608, which makes 20
// chunks. A length of 0 or less needs none. The step must be positive for the loop to advance.
bool is_all_offset_exists(const AccumulationRecord& record, std::int64_t max_samples_per_packet) {
    for (std::int64_t offset = 0; offset < record.samplesLength; offset += max_samples_per_packet)
        if (!record.offset_vs_samples.contains(offset_key(offset))) return false;
    return true;
}

std::string whole_number_text(double count) {
    // The largest double has 309 digits, so the buffer is long enough. Adding 0.0 turns -0.0 into
    // 0.0, which prints without a sign.
    char buf[400];
    auto end = std::to_chars(buf, buf + sizeof buf, count + 0.0, std::chars_format::fixed, 0).ptr;
    return std::string(buf, end);
}

// Filtering other than 0 calls for 624 samples. With 0 the count is (74 / slot_duration + 8) *
// sample_rate without its fraction: a slot duration of 4 and a sample rate of 1 give 18.5 + 8 =
// 26.5, so 26.
double calc_sample_count(const AoaSettings& settings) {
    if (!numeric_equal(settings.filtering, Value(0))) return 624;
    const double slot_duration = settings.slot_duration.as_double();
    const double sample_rate = settings.sample_rate.as_double();
    if (slot_duration == 0) throw JsonError("slot duration of 0 with filtering 0");
    const double quotient = 74 / slot_duration;
    const double sum = quotient + 8;
    const double product = sum * sample_rate;
    // A tiny slot duration or a huge sample rate can overflow to infinity, which no announced
    // count could match; it is raised as an error instead of dropping the chunk.
    if (!std::isfinite(product)) throw JsonError("expected sample count is not a finite number");
    return std::trunc(product);
}

// Returns the record of the three keys, created if need be, with the chunk's bytes already
// charged. Room is made before the lookup, so a discard cannot destroy the record being returned.
// The wanted record may itself be the oldest; it is then discarded and created afresh.
OpenRecord& OpenRecordBudget::record_for_chunk(AoaRawData& table, Feature feature, const Value& identifier,
                                               const Value& handle, const Value& channel, std::size_t chunk_bytes,
                                               const Outputs& outputs) {
    // Keys that cannot be keys fail before anything changes.
    const ValueKeyHash hash;
    for (const Value* key : {&identifier, &handle, &channel}) hash(*key);
    const std::size_t key_bytes = record_overhead + identifier.heap_bytes() + handle.heap_bytes() + channel.heap_bytes();
    // Discarding every record could not make such a chunk fit, so it is refused before any is
    // lost. The keys are counted even when the record exists, as it may have to be created again.
    if (chunk_bytes + key_bytes > limit_)
        throw JsonError("a chunk that needs " + std::to_string(chunk_bytes + key_bytes) +
                        " bytes does not fit into the " + size_text(limit_) +
                        " that open AoA and CL AoA records may hold");
    while (bytes_ + chunk_bytes + key_bytes > limit_ && !order_.empty()) discard_oldest(outputs);

    OpenRecord& record = table.get_or_create(identifier).get_or_create(handle).get_or_create(channel);
    if (record.place) {
        // Moves the entry to the newest end; the iterator in record.place stays valid across a
        // splice.
        order_.splice(order_.end(), order_, *record.place);
    } else {
        // Both figures start at the cost of the keys: one then grows with the chunks, the other
        // stays as the floor for release.
        order_.push_back({&table, feature, identifier, handle, channel, key_bytes, key_bytes});
        record.place = std::prev(order_.end());
        bytes_ += key_bytes;
    }
    (*record.place)->bytes += chunk_bytes;
    bytes_ += chunk_bytes;
    return record;
}

void OpenRecordBudget::release(OpenRecord& record, std::size_t bytes) {
    OpenRecordEntry& entry = **record.place;
    // No more is given back than the chunks were charged, which keeps the subtractions from going
    // below zero. With 900 bytes charged, 600 of them for keys, a request for 500 releases 300.
    bytes = std::min(bytes, entry.bytes - entry.key_bytes);
    entry.bytes -= bytes;
    bytes_ -= bytes;
}

void OpenRecordBudget::emptied(OpenRecord& record) {
    OpenRecordEntry& entry = **record.place;
    release(record, entry.bytes - entry.key_bytes);
}

// The places held in the table's records point at erased entries after this, so the table has to
// be cleared along with the call, as AoaAssembler::load does.
void OpenRecordBudget::forget(const AoaRawData& table) {
    std::erase_if(order_, [&](const OpenRecordEntry& entry) {
        if (entry.table != &table) return false;
        bytes_ -= entry.bytes;
        return true;
    });
}

void OpenRecordBudget::discard_oldest(const Outputs& outputs) {
    // Moved out first, because pop_front destroys the entry while its keys are still needed for
    // the lookup and the report.
    const OpenRecordEntry entry = std::move(order_.front());
    order_.pop_front();
    bytes_ -= entry.bytes;
    if (HandleRecords* handles = entry.table->find(entry.identifier)) {
        if (ChannelRecords* channels = handles->find(entry.handle)) {
            channels->erase(entry.channel);
            // Levels left empty are removed from the inside out; otherwise empty maps would pile
            // up without being charged to the budget.
            if (channels->empty()) handles->erase(entry.handle);
        }
        if (handles->empty()) entry.table->erase(entry.identifier);
    }
    // The limiter governs the report alone: the record is gone by now, whether or not a line is
    // written.
    const auto left_out = reports_.allow();
    if (!left_out) return;
    std::string line = "Open " + std::string(name_of(entry.feature)) + " record discarded, " +
                       std::to_string(entry.bytes) + " bytes (open AoA and CL AoA records may hold " +
                       size_text(limit_) + "): identifier " + shown_text(entry.identifier) + ", handle " +
                       shown_text(entry.handle) + ", channel " + shown_text(entry.channel) +
                       ReportLimiter::left_out_note(*left_out, "more discarded");
    error_lines(outputs)(std::move(line));
}

bool handle_aoa_raw_result(const AoaBranch& branch, const AoaState& state, const AoaSettings& settings,
                           Value& message, const Value& identifier, SamplesUse samples_use,
                           const AoaOutputs& out) {
    Value& payload = member(member(message, "message"), "payload");
    Object& members = payload.as_object();
    // Absent members are passed on as null, so each raises only at the point where the handling
    // reads it.
    const AoaChunkMembers chunk{members.find(branch.handle_key), members.find("offset"),
                                members.find("channel"),          members.find("samplesLength"),
                                members.find("rssi"),             members.find("antenna"),
                                members.find("samples")};
    return handle_aoa_chunk(branch, state, settings, chunk, identifier, samples_use, out);
}

bool handle_aoa_chunk(const AoaBranch& branch, const AoaState& state, const AoaSettings& settings,
                      const AoaChunkMembers& chunk, const Value& identifier, SamplesUse samples_use,
                      const AoaOutputs& out) {
    const Value& handle = read(chunk.handle, branch.handle_key);
    const Value& offset_value = read(chunk.offset, "offset");
    // Only a key: an offset of any size files the chunk.
    std::string offset = offset_value.kind() == Value::Kind::Int ? offset_key(offset_value.as_int64())
                                                                  : integer_converted_text(offset_value);
    const Value& channel = read(chunk.channel, "channel");
    const Value& announced = read(chunk.samplesLength, "samplesLength");
    const double expected = calc_sample_count(settings);
    const std::optional<std::int64_t> samples_length = integer_converted_if_fits(announced);
    // A dropped chunk leaves the table and the budget as they were, and its samples stay in the
    // message even with SamplesUse::take.
    if (!equals_count(expected, samples_length)) {
        std::string line(branch.drop_name);
        line += " was dropped because received samplesLength ";
        append_shown_text(line, announced);
        line += " is not as expected ";
        line += whole_number_text(expected);
        console_lines(out.outputs)(std::move(line));
        if (out.outputs.events) out.outputs.events->chunk_dropped(branch.feature, identifier);
        return false;
    }

    const bool triangular = compared_as_text(settings.ant_type, "lumarq_aoa_triangular_ant");
    OpenRecord& record = state.budget.record_for_chunk(state.raw_data, branch.feature, identifier, handle, channel,
                                                      chunk_bytes(chunk, settings, triangular), out.outputs);
    record.rssi.push_back(read(chunk.rssi, "rssi"));
    if (triangular)
        record.antenna.push_back(read(chunk.antenna, "antenna"));
    else
        record.antenna.emplace_back(6);
    record.samplesLength = *samples_length;
    Value& samples = read(chunk.samples, "samples");
    if (const Value* replaced = record.offset_vs_samples.find(offset))
        state.budget.release(record, replaced->heap_bytes());
    // With take the samples are moved out of the message, so nothing may read them there
    // afterwards; with copy they remain for a later reader.
    record.offset_vs_samples.set(std::move(offset),
                                 samples_use == SamplesUse::take ? std::move(samples) : Value(samples));
    record.slot_duration.push_back(settings.slot_duration);
    record.sample_rate.push_back(settings.sample_rate);
    record.filtering.push_back(settings.filtering);

    // Tested after each chunk, since chunks may come in any order. emit resets the record's
    // content but not its charge, which emptied then gives back.
    if (is_all_offset_exists(record)) {
        emit(branch, record, settings, identifier, handle, channel, announced, out);
        state.budget.emptied(record);
    }
    return true;
}

}  // namespace webproxy
