#include "monitoring/status.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "monitoring/metric_table.hpp"

namespace webproxy {

namespace {

// The end of the last whole character or escape, at or before limit, of a
// JSON string literal as the packet writer makes it (ASCII; \uXXXX escapes
// in lowercase hex, a character above U+FFFF as a surrogate pair).
std::size_t whole_characters_up_to(std::string_view literal, std::size_t limit) {
    std::size_t at = 1;  // after the opening quote
    for (;;) {
        std::size_t length = 1;
        if (literal[at] == '\\') {
            length = literal[at + 1] == 'u' ? 6 : 2;
            const bool high_surrogate =
                length == 6 && literal[at + 2] == 'd' && std::string_view("89ab").find(literal[at + 3]) != std::string_view::npos;
            if (high_surrogate) length = 12;
        }
        if (at + length > limit) return at;
        at += length;
    }
}

// A sampled text as a snapshot carries it: at most max_sample_bytes once
// escaped (escapes make a text of control characters six times as long), cut
// at the end of a whole character. True when it was cut here.
std::pair<std::string, bool> text_within_limit(const std::string& text) {
    constexpr std::size_t limit = TrafficSampler::max_sample_bytes;
    std::string literal;
    append_json_string(literal, text);
    if (literal.size() <= limit) return {text, false};
    literal.resize(whole_characters_up_to(literal, limit - 1));
    literal += '"';
    return {parse_json(literal).as_string(), true};
}

Value sample_value(const TrafficSample& sample) {
    Object object;
    object.set("sequence", Value(static_cast<std::uint64_t>(sample.sequence)));
    object.set("time", Value(std::chrono::duration<double>(sample.time.time_since_epoch()).count()));
    object.set("direction", Value(name_of(sample.direction)));
    auto [text, cut] = text_within_limit(sample.text);
    object.set("feature", sample.feature ? Value(name_of(*sample.feature)) : Value());
    object.set("identifier", sample.identifier ? Value(*sample.identifier) : Value());
    object.set("cut", Value(cut || sample.cut));
    object.set("text", Value(std::move(text)));
    return object;
}

std::string_view type_name(MetricType type) {
    switch (type) {
    case MetricType::counter:
    case MetricType::relaxed_counter: return "counter";
    case MetricType::gauge: return "gauge";
    case MetricType::flag: return "flag";
    case MetricType::histogram: return "histogram";
    }
    return "";
}

std::string_view shown_name(Shown shown) {
    switch (shown) {
    case Shown::elsewhere: return "elsewhere";
    case Shown::problems: return "problems";
    case Shown::captures: return "captures";
    case Shown::capture_folder: return "capture_folder";
    }
    return "";
}

}  // namespace

Value status_document(Metrics& metrics, const Value& command_line) {
    Value document = metrics.figures();
    for (const auto& [key, value] : command_line.as_object()) document.as_object().set(key, value);
    return document;
}

std::string snapshot_text(Value document, const std::vector<TrafficSample>& samples) {
    Array traffic;
    for (const auto& sample : samples) traffic.push_back(sample_value(sample));
    document.as_object().set("traffic", Value(std::move(traffic)));
    return to_packet_text(document);
}

Value metric_list() {
    Array list;
    for (const MetricInfo& info : metric_table) {
        Object entry;
        entry.set("key", Value(info.key));
        entry.set("name", Value(info.name));
        entry.set("help", Value(info.help));
        entry.set("type", Value(type_name(info.type)));
        entry.set("label", Value(info.label));
        Array values;
        for (const std::string_view value : info.values) values.emplace_back(value);
        entry.set("values", Value(std::move(values)));
        entry.set("second_label", Value(info.second_label));
        Array second_values;
        for (const std::string_view value : info.second_values) second_values.emplace_back(value);
        entry.set("second_values", Value(std::move(second_values)));
        entry.set("shown", Value(shown_name(info.shown)));
        entry.set("caption", Value(info.caption));
        list.emplace_back(std::move(entry));
    }
    return list;
}

}  // namespace webproxy
