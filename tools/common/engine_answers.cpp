/*
 * Writes the engine's answer to an analysis packet and reads such an answer back on the receiving
 * side. Writing parses the packet, copies its identifying members, and lets the feature choose the
 * HADM or AoA estimate; an exception on that path becomes an "error" member. Reading first
 * separates answers from other texts, then takes over the members it finds.
 */
#include "tools/common/engine_answers.hpp"

#include <exception>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tools/common/estimators.hpp"
#include "tools/common/json_text.hpp"

namespace webproxy::tools {

namespace {

// A member that the packet lacks is left out of the answer without an error.
void copy_member(JsonText& t, const Object& packet, std::string_view key) {
    if (const Value* v = packet.find(key)) t.key(key).raw(to_packet_text(*v));
}

void hadm_answer(JsonText& t, const Object& packet) {
    const auto estimate = estimate_hadm_distance(packet.at("acc_data").as_string());
    t.member("distance_m", estimate.distance_m);
    // This distance is copied from the packet, whereas distance_m is computed here from the
    // phases, so the two can be compared.
    t.key("rtt_distance_m").raw(to_packet_text(packet.at("rtt_mean_raw")));
    t.member("tones", estimate.tones);
    copy_member(t, packet, "rssi");
}

void aoa_answer(JsonText& t, const Value& packet, const AoaArray& array) {
    const auto samples = aoa_packet_samples(packet);
    const double carrier = ble_channel_frequency_hz(packet["channel"].as_int64());
    t.member("channel", packet["channel"].as_int64());
    t.member("angle_deg", estimate_aoa_angle_deg(samples, carrier, array));
    t.member("samples", static_cast<std::int64_t>(samples.size()));
}

}  // namespace

std::string engine_answer_text(std::string_view packet_text, std::uint64_t number, const AoaArray& array) {
    JsonText head;
    head.begin_object().member("engine_answer", static_cast<std::int64_t>(number));
    Value packet;
    try {
        packet = parse_json(packet_text);
        const Object& o = packet.as_object();
        copy_member(head, o, "feature");
        copy_member(head, o, "identifier");
        copy_member(head, o, "connHandle");
        // The estimate is written to a copy. If it throws halfway, the catch block continues from
        // head, which holds only the complete identifying members gathered so far.
        JsonText body = head;
        const std::string& feature = o.at("feature").as_string();
        if (feature == "hadm") hadm_answer(body, o);
        else if (feature == "aoa" || feature == "cl_aoa") aoa_answer(body, packet, array);
        else throw std::runtime_error("unknown feature " + feature);
        return body.end_object().take();
    } catch (const std::exception& e) {
        return head.member("error", e.what()).end_object().take();
    }
}

std::optional<EngineAnswer> read_engine_answer(std::string_view text) {
    // A plain text search spares most other messages the parse. The name may also occur deeper in
    // a document or inside a string, so the top level is checked again after parsing.
    if (text.find("\"engine_answer\"") == std::string_view::npos) return std::nullopt;
    Value doc;
    try {
        doc = parse_json(text);
    } catch (const JsonError&) {
        return std::nullopt;
    }
    if (!doc.is_object() || !doc.as_object().contains("engine_answer")) return std::nullopt;
    const Object& o = doc.as_object();
    EngineAnswer a;
    a.number = o.at("engine_answer").as_uint64();
    // A member that is absent or of another type yields an empty text, and number_of likewise
    // yields no value, so an error answer simply has no distance or angle.
    auto text_of = [&](std::string_view key) {
        const Value* v = o.find(key);
        return v && v->is_string() ? v->as_string() : std::string();
    };
    auto number_of = [&](std::string_view key) -> std::optional<double> {
        const Value* v = o.find(key);
        if (v && v->is_number()) return v->as_double();
        return std::nullopt;
    };
    a.feature = text_of("feature");
    a.identifier = text_of("identifier");
    a.error = text_of("error");
    a.distance_m = number_of("distance_m");
    a.rtt_distance_m = number_of("rtt_distance_m");
    a.angle_deg = number_of("angle_deg");
    return a;
}

}  // namespace webproxy::tools
