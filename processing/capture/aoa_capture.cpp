/*
 * Renders a finished measurement packet as CSV text and hands it to the captures as a deferred
 * file. The packet's chunks are looked up by offset key, and each sample becomes one line that
 * repeats its chunk's settings. Missing data raises an error, which the deferred callback turns
 * into a file with just the header and a shortfall note.
 */
#include "processing/capture/aoa_capture.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "formats/conversions.hpp"
#include "formats/csv.hpp"
#include "formats/json_reader.hpp"
#include "processing/aoa_record.hpp"

namespace webproxy {

namespace {

const Value& element(const Value& record, std::string_view key, std::size_t k) {
    const Array& values = record[key].as_array();
    // A list shorter than the number of chunks ends the whole text with an error instead of
    // reading past its end.
    if (k >= values.size())
        throw JsonError("'" + std::string(key) + "' has no element " + std::to_string(k));
    return values[k];
}

}  // namespace

std::string aoa_capture_text(const Value& packet) {
    const Value& channel = packet["channel"];
    const Value& record = packet["acc_data"];
    const std::int64_t samples_length = integer_converted(record["samplesLength"]);
    const Object& chunks = record["offset_vs_samples"].as_object();

    std::string channel_text;
    append_csv_value(channel_text, channel);

    std::string text(aoa_capture_header);
    // Room for about 64 bytes a line, as an estimate only. The clamp to 0 keeps a negative length
    // from becoming a huge unsigned size.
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
        // Numbering starts from the chunk's offset, not from a running total: the third sample of
        // the chunk at 32 gets index 34.
        std::int64_t sample_idx = offset;
        // Samples held as JSON text are parsed back first. The named local keeps the parsed value
        // alive while the loop refers into it.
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
    // The callback shares ownership of the packet, so the packet lives until the text has been
    // made, whenever that happens.
    files.push_back({feature, announced, [packet = std::move(packet)] {
                         try {
                             return CaptureText{aoa_capture_text(*packet), {}};
                         } catch (const std::exception& e) {
                             // Lines built before the error are lost with the local text, so no
                             // partial table is saved.
                             return CaptureText{std::string(aoa_capture_header),
                                                std::string("holds only its header line: ") + e.what()};
                         }
                     }});
    captures.save(identifier, std::move(files));
}

}  // namespace webproxy
