/*
 * Gathers the chunks of a measurement in one record per identifier, handle and channel, and sends
 * them as one packet once no offset is missing. Two thin views, over a parsed message and over a
 * typed record, offer the same accessors, so a single template handles both. A chunk is checked
 * against the sample count that the settings call for, charged to the shared budget, then filed.
 * Loading settings drops the open records, so no record mixes chunks filed under two
 * configurations.
 */
#include "processing/aoa_assembler.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/console.hpp"
#include "core/events.hpp"
#include "formats/conversions.hpp"
#include "formats/json_writer.hpp"
#include "processing/aoa_sample_count.hpp"
#include "processing/capture/aoa_capture.hpp"

namespace webproxy {

namespace {

// A member that the branch reads; an absent one ends the handling.
template <class V>
V& present(V* member, std::string_view key) {
    if (member) return *member;
    throw JsonError("missing member '" + std::string(key) + "'");
}

// A chunk in a parsed message. Its payload's members are looked up at once;
// an absent one ends the handling where it is read.
class ParsedChunk {
public:
    // Members are initialised in the order of their declaration, so payload_ is bound before the
    // lookups that use it. An absent message or payload raises here; an absent member of the
    // payload is kept as null and raises when its accessor is called.
    ParsedChunk(Value& message, std::string_view handle_key)
        : handle_key_(handle_key),
          payload_(present(present(message.as_object().find("message"), "message").as_object().find("payload"),
                           "payload")
                       .as_object()),
          handle_(payload_.find(handle_key)),
          offset_(payload_.find("offset")),
          channel_(payload_.find("channel")),
          samplesLength_(payload_.find("samplesLength")),
          rssi_(payload_.find("rssi")),
          antenna_(payload_.find("antenna")),
          samples_(payload_.find("samples")) {}

    const Value& handle() const { return present(handle_, handle_key_); }
    const Value& offset() const { return present(offset_, "offset"); }
    const Value& channel() const { return present(channel_, "channel"); }
    const Value& samplesLength() const { return present(samplesLength_, "samplesLength"); }
    const Value& rssi() const { return present(rssi_, "rssi"); }
    const Value& antenna() const { return present(antenna_, "antenna"); }
    // Not const, because the samples may be moved out of the message.
    Value& samples() { return present(samples_, "samples"); }
    // What the values that filing the chunk copies hold beyond themselves;
    // an absent one holds nothing.
    std::size_t filed_heap_bytes(bool reads_antenna) const {
        return heap_bytes_of(rssi_) + (reads_antenna ? heap_bytes_of(antenna_) : 0) + heap_bytes_of(samples_);
    }

private:
    static std::size_t heap_bytes_of(const Value* v) { return v ? v->heap_bytes() : 0; }

    std::string_view handle_key_;
    Object& payload_;
    const Value *handle_, *offset_, *channel_, *samplesLength_, *rssi_, *antenna_;
    Value* samples_;
};

// A chunk read straight into a typed record: every member is there.
class TypedChunk {
public:
    explicit TypedChunk(AoaChunk& chunk) : chunk_(chunk) {}

    const Value& handle() const { return chunk_.handle; }
    const Value& offset() const { return chunk_.offset; }
    const Value& channel() const { return chunk_.channel; }
    const Value& samplesLength() const { return chunk_.samplesLength; }
    const Value& rssi() const { return chunk_.rssi; }
    const Value& antenna() const { return chunk_.antenna; }
    Value& samples() { return chunk_.samples; }
    std::size_t filed_heap_bytes(bool reads_antenna) const {
        return chunk_.rssi.heap_bytes() + (reads_antenna ? chunk_.antenna.heap_bytes() : 0) +
               chunk_.samples.heap_bytes();
    }

private:
    AoaChunk& chunk_;
};

// Exact: an announced count beyond 64 bits equals no expected count.
bool equals_count(double count, std::optional<std::int64_t> announced) {
    // The range is tested first because converting a double outside 64 bits is undefined. The
    // lower bound, -2^63, fits and is included; the upper, 2^63, does not fit.
    return announced && count >= -9.2233720368547758e18 && count < 9.2233720368547758e18 &&
           static_cast<std::int64_t>(count) == *announced;
}

// What filing a chunk may add to its record: one entry in each of the five
// lists, the samples under their offset, and what those values hold.
template <class Chunk>
std::size_t chunk_bytes(const Chunk& chunk, const AoaSettings& settings, bool reads_antenna) {
    // The five lists are rssi, antenna, slot_duration, sample_rate and filtering. The antenna's
    // own bytes count only when the chunk's antenna is copied.
    return 5 * sizeof(Value) + sizeof(Object::Member) + chunk.filed_heap_bytes(reads_antenna) +
           settings.slot_duration.heap_bytes() + settings.sample_rate.heap_bytes() + settings.filtering.heap_bytes();
}

}  // namespace

void AoaAssembler::load(const std::string& configuration_file) {
    // The budget must let go of these records too, or its entries would go on charging for records
    // that the table no longer holds. Both steps precede the loading, so a configuration that
    // fails to load leaves no open record.
    budget_.forget(records_);
    records_.clear();
    load_aoa_settings(settings_, read_configuration_file(configuration_file), branch_.setting_keys);
}

bool AoaAssembler::handle_raw_result(Value& message, const Value& identifier, SamplesUse samples_use,
                                     const Outputs& outputs, Captures& captures) {
    ParsedChunk chunk(message, branch_.handle_key);
    return handle(chunk, identifier, samples_use, outputs, captures);
}

bool AoaAssembler::handle_chunk(AoaChunk& chunk, const Outputs& outputs, Captures& captures) {
    TypedChunk typed(chunk);
    return handle(typed, chunk.identifier, SamplesUse::take, outputs, captures);
}

// The order of the reads decides what a fault leaves behind. Up to the count check nothing has
// been stored; in a parsed message, an absent rssi, antenna or samples raises after the record has
// been opened and charged.
template <class Chunk>
bool AoaAssembler::handle(Chunk& chunk, const Value& identifier, SamplesUse samples_use, const Outputs& outputs,
                          Captures& captures) {
    const Value& handle = chunk.handle();
    const Value& offset_value = chunk.offset();
    // Only a key: an offset of any size files the chunk.
    std::string offset = offset_value.kind() == Value::Kind::Int ? offset_key(offset_value.as_int64())
                                                                  : integer_converted_text(offset_value);
    const Value& channel = chunk.channel();
    const Value& announced = chunk.samplesLength();
    const double expected = calc_sample_count(settings_);
    const std::optional<std::int64_t> samples_length = integer_converted_if_fits(announced);
    if (!equals_count(expected, samples_length)) {
        std::string line(branch_.drop_name);
        line += " was dropped because received samplesLength ";
        append_shown_text(line, announced);
        line += " is not as expected ";
        line += whole_number_text(expected);
        console_lines(outputs)(std::move(line));
        if (outputs.events) outputs.events->chunk_dropped(branch_.feature, identifier);
        return false;
    }

    const bool triangular = compared_as_text(settings_.ant_type, "lumarq_aoa_triangular_ant");
    // This may discard older records of either feature to make room. The handle and channel lie in
    // the chunk, not in the table, so the references to them outlast a discard.
    OpenRecord& record = budget_.record_for_chunk(records_, branch_.feature, identifier, handle, channel,
                                                  chunk_bytes(chunk, settings_, triangular), outputs);
    record.rssi.push_back(chunk.rssi());
    if (triangular)
        record.antenna.push_back(chunk.antenna());
    else
        record.antenna.emplace_back(6);
    // The count check has passed, so samples_length holds a value.
    record.samplesLength = *samples_length;
    Value& samples = chunk.samples();
    // A repeated offset replaces the samples filed before, so their bytes are given back. Their
    // size has to be read before set overwrites them, and the lookup done before offset is moved
    // from.
    if (const Value* replaced = record.offset_vs_samples.find(offset)) budget_.release(record, replaced->heap_bytes());
    record.offset_vs_samples.set(std::move(offset),
                                 samples_use == SamplesUse::take ? std::move(samples) : Value(samples));
    record.slot_duration.push_back(settings_.slot_duration);
    record.sample_rate.push_back(settings_.sample_rate);
    record.filtering.push_back(settings_.filtering);

    if (is_all_offset_exists(record)) {
        emit(record, identifier, handle, channel, announced, outputs, captures);
        // The bytes of the chunks go back to the budget; the record stays in the table, still
        // charged for its keys, for the next measurement under them.
        budget_.emptied(record);
    }
    return true;
}

void AoaAssembler::emit(AccumulationRecord& record, const Value& identifier, const Value& handle,
                        const Value& channel, const Value& announced, const Outputs& outputs, Captures& captures) {
    Object packet;
    packet.reserve(9);
    packet.set("feature", Value(name_of(branch_.feature)));
    packet.set("algo", settings_.algo);
    packet.set("algo_speed", settings_.algo_speed);
    packet.set("ant_type", settings_.ant_type);
    packet.set("identifier", identifier);
    packet.set("connHandle", handle);
    packet.set("channel", channel);
    packet.set("antenna", settings_.selected_ant);
    packet.set("acc_data", acc_data_of(std::move(record)));

    // The packet is const and shared, so a capture can keep it after this function returns without
    // a copy.
    auto shared = std::make_shared<const Value>(std::move(packet));
    if (settings_.save_raw) save_sample_to_csv(captures, branch_.feature, identifier, announced, shared);
    if (outputs.events) outputs.events->aoa_measurement({branch_.feature, identifier, *shared});
    send_packet(outputs, branch_.feature, identifier, to_packet_text(*shared));
    // The lists were moved from, so they are reset before the next chunk is filed. Only the
    // AccumulationRecord part is assigned: the record keeps its place in the budget.
    record = AccumulationRecord{};
}

}  // namespace webproxy
