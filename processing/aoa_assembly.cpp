#include "processing/aoa_assembly.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "formats/conversions.hpp"
#include "formats/json_writer.hpp"
#include "processing/metrics.hpp"

namespace webproxy {

namespace {

bool is_nan(const Value& v) { return v.is_real() && std::isnan(v.as_real()); }

std::string offset_key(std::int64_t offset) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, offset).ptr);
}

// A member of an object that the branch may take from.
Value& member(Value& object, std::string_view key) {
    if (Value* v = object.as_object().find(key)) return *v;
    throw JsonError("missing member '" + std::string(key) + "'");
}

// The count in decimal; a whole double of any size is written exactly.
std::string whole_number_text(double count) {
    char buf[400];
    auto end = std::to_chars(buf, buf + sizeof buf, count + 0.0, std::chars_format::fixed, 0).ptr;
    return std::string(buf, end);
}

bool equals_count(double count, std::int64_t announced) {
    return count >= -9.2233720368547758e18 && count < 9.2233720368547758e18 &&
           static_cast<std::int64_t>(count) == announced;
}

void emit(const AoaBranch& branch, AccumulationRecord& record, const AoaSettings& settings,
          const Value& identifier, const Value& handle, const Value& channel, const Value& announced,
          const AoaOutputs& out) {
    Object packet;
    packet.reserve(9);
    packet.set("feature", Value(branch.feature));
    packet.set("algo", settings.algo);
    packet.set("algo_speed", settings.algo_speed);
    packet.set("ant_type", settings.ant_type);
    packet.set("identifier", identifier);
    packet.set("connHandle", handle);
    packet.set("channel", channel);
    packet.set("antenna", settings.selected_ant);
    Value& acc_data = packet.set("acc_data", acc_data_of(std::move(record)));

    std::filesystem::path csv_file_name;
    if (settings.save_raw) {
        try {
            csv_file_name = get_csv_file_name_for(out.capture_folder, identifier, announced, branch.feature);
        } catch (...) {
            // The measurement stays complete in its record; the next chunk emits it again.
            record = record_of(std::move(acc_data));
            throw;
        }
    }
    auto shared = std::make_shared<const Value>(std::move(packet));
    if (settings.save_raw)
        out.capture_writers.start([csv_file_name, shared, metrics = out.outputs.metrics, feature = branch.metrics_feature] {
            const bool written = save_sample_to_csv(csv_file_name, *shared);
            if (metrics) written ? metrics->capture_written(feature) : metrics->capture_failed(feature);
        });
    out.outputs.to_engine(to_packet_text(*shared));
    record = AccumulationRecord{};
}

}  // namespace

std::size_t ValueKeyHash::operator()(const Value& key) const {
    switch (key.kind()) {
    case Value::Kind::Null: return 0x6e756c6cU;
    case Value::Kind::Bool: return std::hash<double>{}(key.as_bool() ? 1.0 : 0.0);
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::BigInt:
    case Value::Kind::Real: {
        const double d = key.as_double();
        if (std::isnan(d)) return 0x4e614eU;
        return std::hash<double>{}(d + 0.0);  // -0.0 and 0.0 are one key
    }
    case Value::Kind::String: return std::hash<std::string>{}(key.as_string()) ^ 0x5bd1e995U;
    case Value::Kind::Array:
    case Value::Kind::Object: break;
    }
    throw JsonError(std::string("an ") + key.kind_name() + " cannot be a key");
}

bool ValueKeyEqual::operator()(const Value& a, const Value& b) const {
    return numeric_equal(a, b) || (is_nan(a) && is_nan(b));
}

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

AccumulationRecord record_of(Value&& acc_data) {
    AccumulationRecord record;
    record.rssi = std::move(member(acc_data, "rssi").as_array());
    record.antenna = std::move(member(acc_data, "antenna").as_array());
    record.samplesLength = member(acc_data, "samplesLength").as_int64();
    record.offset_vs_samples = std::move(member(acc_data, "offset_vs_samples").as_object());
    record.slot_duration = std::move(member(acc_data, "slot_duration").as_array());
    record.sample_rate = std::move(member(acc_data, "sample_rate").as_array());
    record.filtering = std::move(member(acc_data, "filtering").as_array());
    return record;
}

bool is_all_offset_exists(const AccumulationRecord& record, std::int64_t max_samples_per_packet) {
    for (std::int64_t offset = 0; offset < record.samplesLength; offset += max_samples_per_packet)
        if (!record.offset_vs_samples.contains(offset_key(offset))) return false;
    return true;
}

double calc_sample_count(const AoaSettings& settings) {
    if (!numeric_equal(settings.filtering, Value(0))) return 624;
    const double slot_duration = settings.slot_duration.as_double();
    const double sample_rate = settings.sample_rate.as_double();
    if (slot_duration == 0) throw JsonError("slot duration of 0 with filtering 0");
    const double quotient = 74 / slot_duration;
    const double sum = quotient + 8;
    const double product = sum * sample_rate;
    if (!std::isfinite(product)) throw JsonError("expected sample count is not a finite number");
    return std::trunc(product);
}

bool handle_aoa_raw_result(const AoaBranch& branch, AoaRawData& raw_data, const AoaSettings& settings,
                           Value& message, const Value& identifier, SamplesUse samples_use,
                           const AoaOutputs& out) {
    Value& payload = member(member(message, "message"), "payload");
    const Value& handle = payload[branch.handle_key];
    const std::int64_t offset = integer_converted(payload["offset"]);
    const Value& channel = payload["channel"];
    const Value& announced = payload["samplesLength"];
    const double expected = calc_sample_count(settings);
    const std::int64_t samples_length = integer_converted(announced);
    if (!equals_count(expected, samples_length)) {
        std::string line(branch.drop_name);
        line += " was dropped because received samplesLength ";
        append_value_text(line, announced);
        line += " is not as expected ";
        line += whole_number_text(expected);
        out.outputs.console(std::move(line));
        if (out.outputs.metrics) out.outputs.metrics->chunk_dropped(branch.metrics_feature);
        return false;
    }

    AccumulationRecord& record = raw_data.get_or_create(identifier).get_or_create(handle).get_or_create(channel);
    record.rssi.push_back(payload["rssi"]);
    if (compared_as_text(settings.ant_type, "lumarq_aoa_triangular_ant"))
        record.antenna.push_back(payload["antenna"]);
    else
        record.antenna.emplace_back(6);
    record.samplesLength = samples_length;
    Value& samples = member(payload, "samples");
    record.offset_vs_samples.set(offset_key(offset),
                                 samples_use == SamplesUse::take ? std::move(samples) : Value(samples));
    record.slot_duration.push_back(settings.slot_duration);
    record.sample_rate.push_back(settings.sample_rate);
    record.filtering.push_back(settings.filtering);

    if (is_all_offset_exists(record)) emit(branch, record, settings, identifier, handle, channel, announced, out);
    return true;
}

}  // namespace webproxy
