/*
 * Turns simulated measurements, procedures, positions and counters into JSON texts, one string per
 * message. Regular messages open a common envelope, add members to its payload and close it, while
 * malformed kinds with a damaged outer structure are written by hand. Long sample lists are cut
 * into runs that state their own offset and the length of the whole, so a receiver can put them
 * together again. No state is kept between calls, and the only randomness comes from the generator
 * the caller passes in.
 */
#include "tools/common/backend_messages.hpp"

#include <algorithm>
#include <stdexcept>

#include "tools/common/json_text.hpp"

namespace webproxy::tools {

namespace {

// Opens {"identifier": ..., "message": {"originator": "Nwp", "command": ..., "payload": {
// and leaves the payload open.
void open_envelope(JsonText& t, std::string_view identifier, std::string_view command) {
    // Three objects stay open on return: the root, the message and the payload. Members added next
    // land in the payload until close_envelope is called on the same writer.
    t.begin_object().member("identifier", identifier);
    t.key("message").begin_object().member("originator", "Nwp").member("command", command);
    t.key("payload").begin_object();
}

std::string close_envelope(JsonText& t) {
    // Ends the payload, the message and the root, in that order; arrays or objects opened inside
    // the payload must already be closed.
    t.end_object().end_object().end_object();
    return t.take();
}

void iq_member(JsonText& t, std::string_view name, const IQ& iq) {
    t.key(name).begin_object().member("i", iq.i).member("q", iq.q).end_object();
}

void hadm_tone(JsonText& t, const HadmTone& tone) {
    t.begin_object();
    t.member("freq", tone.freq_mhz).member("status", tone.status).member("pkRssi", tone.pk_rssi);
    t.member("pkRttTicks", tone.pk_rtt_ticks);
    iq_member(t, "dcOffset", tone.dc_offset);
    // The names run from ant0Sample upwards, so four paths end at ant3Sample. Their number follows
    // the tone itself, not the configuration id, so the procedure must have been simulated with
    // the id it is sent with.
    for (std::size_t p = 0; p < tone.paths.size(); ++p) iq_member(t, "ant" + std::to_string(p) + "Sample", tone.paths[p]);
    t.end_object();
}

std::string hadm_run_text(std::string_view identifier, int conn_handle, int offset, std::size_t samples_length,
                          bool initiator, int paths, std::span<const HadmTone> tones) {
    JsonText t;
    // A size estimate only: 20 tones with four paths give 256 + 20 * (120 + 160) = 5856
    // characters.
    t.reserve(256 + tones.size() * (120 + 40 * paths));
    open_envelope(t, identifier, kCmdHadmRaw);
    t.member("connHandle", conn_handle).member("offset", offset);
    // This is the tone count of the whole procedure, not of this run, whose size shows only in the
    // samples array.
    t.member("samplesLength", static_cast<std::int64_t>(samples_length));
    t.member("role", initiator ? "HADM_INITIATOR" : "HADM_REFLECTOR");
    t.key("samples").begin_array();
    for (const auto& tone : tones) hadm_tone(t, tone);
    t.end_array();
    t.member("numAntennaPaths", paths);
    return close_envelope(t);
}

}  // namespace

std::string enable_ack_text(std::string_view identifier, std::string_view command) {
    JsonText t;
    open_envelope(t, identifier, command);
    t.member("status", "RTLS_SUCCESS");
    return close_envelope(t);
}

std::vector<std::string> aoa_chunk_texts(const AoaMeasurement& m) {
    std::vector<std::string> texts;
    const int count = static_cast<int>(m.samples.size());
    // A measurement without samples never enters the loop and yields no texts.
    for (int offset = 0; offset < count; offset += kAoaChunkSamples) {
        // The last chunk may be short: with 624 samples and chunks of 32, offset 608 ends at 624
        // instead of 640.
        const int end = std::min(count, offset + kAoaChunkSamples);
        JsonText t;
        t.reserve(256 + 24 * (end - offset));
        open_envelope(t, m.identifier, m.cl_aoa ? kCmdClAoaRaw : kCmdAoaRaw);
        // A connection is named by connHandle and a CL AoA source by syncHandle, both filled from
        // the same field.
        t.member(m.cl_aoa ? "syncHandle" : "connHandle", m.handle).member("offset", offset);
        t.member("channel", m.channel).member("samplesLength", count).member("rssi", m.rssi);
        t.member("antenna", m.antenna);
        t.key("samples").begin_array();
        for (int s = offset; s < end; ++s)
            t.begin_object().member("i", m.samples[s].i).member("q", m.samples[s].q).end_object();
        t.end_array();
        texts.push_back(close_envelope(t));
    }
    return texts;
}

std::vector<std::string> hadm_procedure_texts(std::string_view identifier, int conn_handle, int config_id,
                                              const HadmProcedure& procedure, int tones_per_message,
                                              bool reflector_first) {
    // With zero the offset below would never advance and the loop would not end.
    if (tones_per_message < 1) throw std::invalid_argument("tones_per_message must be positive");
    const int paths = hadm_antenna_paths(config_id);
    // The initiator's tone count governs both sides, so the reflector must have at least as many
    // tones or its subspan would run past the end.
    const std::size_t n = procedure.initiator.size();
    std::vector<std::string> texts;
    for (std::size_t offset = 0; offset < n; offset += tones_per_message) {
        // 80 tones at 30 per message are split into runs of 30, 30 and 20.
        const std::size_t len = std::min<std::size_t>(tones_per_message, n - offset);
        for (int side = 0; side < 2; ++side) {
            // Side 0 is the initiator unless reflector_first is set, and side 1 is the other role.
            // Both texts of a run leave before the offset moves on.
            const bool initiator = (side == 0) != reflector_first;
            const auto& tones = initiator ? procedure.initiator : procedure.reflector;
            texts.push_back(hadm_run_text(identifier, conn_handle, static_cast<int>(offset), n, initiator, paths,
                                          std::span(tones).subspan(offset, len)));
        }
    }
    return texts;
}

std::string truth_text(std::string_view identifier, double scene_time_s, const Position& position) {
    JsonText t;
    open_envelope(t, identifier, kEvtTruth);
    t.member("scene_time_s", scene_time_s).member("distance_m", position.distance_m);
    t.member("angle_deg", position.angle_deg);
    return close_envelope(t);
}

std::string device_status_text(std::string_view identifier, double uptime_s, int battery_pct) {
    JsonText t;
    open_envelope(t, identifier, kEvtDeviceStatus);
    t.member("connected", true).member("uptime_s", uptime_s).member("battery_pct", battery_pct);
    return close_envelope(t);
}

std::string summary_text(const TrafficCounts& c) {
    JsonText t;
    // The summary concerns no single device, so a fixed name takes the place of the device
    // identifier.
    open_envelope(t, "SIMULATOR", kEvtSummary);
    t.count("aoa_measurements", c.aoa_measurements);
    t.count("cl_aoa_measurements", c.cl_aoa_measurements);
    t.count("hadm_procedures", c.hadm_procedures);
    t.count("malformed", c.malformed);
    t.count("replayed", c.replayed);
    t.count("non_raw", c.non_raw());
    return close_envelope(t);
}

const char* malformed_name(Malformed kind) {
    switch (kind) {
        case Malformed::bad_json: return "bad_json";
        case Malformed::top_level_array: return "top_level_array";
        case Malformed::no_identifier: return "no_identifier";
        case Malformed::no_payload: return "no_payload";
        case Malformed::payload_not_object: return "payload_not_object";
        case Malformed::no_handle: return "no_handle";
        case Malformed::bad_offset: return "bad_offset";
        case Malformed::wrong_sample_count: return "wrong_sample_count";
        case Malformed::unknown_raw_kind: return "unknown_raw_kind";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::string malformed_text(Malformed kind, std::string_view identifier, std::mt19937_64& rng) {
    // Drawn before the switch, so that kinds which ignore the result use up the generator in the
    // same way as the others.
    const bool hadm = std::bernoulli_distribution(0.5)(rng);
    const char* command = hadm ? kCmdHadmRaw : kCmdAoaRaw;
    JsonText t;
    switch (kind) {
        case Malformed::bad_json: {
            AoaMeasurement m;
            m.identifier = identifier;
            // 32 samples fill one chunk, so front() exists. Cutting that text in half leaves its
            // brackets open, which no JSON parser accepts.
            m.samples.assign(32, IQ{1, -1});
            std::string text = aoa_chunk_texts(m).front();
            text.resize(text.size() / 2);
            return text;
        }
        case Malformed::top_level_array:
            // The element inside has an identifier and a command; only the array around it is out
            // of place.
            t.begin_array().begin_object().member("identifier", identifier).member("command", command).end_object();
            return t.end_array().take();
        case Malformed::no_identifier:
            t.begin_object().key("message").begin_object().member("command", command);
            t.key("payload").begin_object().member("connHandle", 1).member("offset", 0).end_object();
            return t.end_object().end_object().take();
        case Malformed::no_payload:
            t.begin_object().member("identifier", identifier).key("message").begin_object();
            return t.member("command", command).end_object().end_object().take();
        case Malformed::payload_not_object:
            t.begin_object().member("identifier", identifier).key("message").begin_object();
            t.member("command", command).key("payload").begin_array().value(1).value(2).end_array();
            return t.end_object().end_object().take();
        case Malformed::no_handle:
            open_envelope(t, identifier, command);
            // The length still suits the command, 80 tones or 624 samples, so it gives no reason
            // of its own to reject the message.
            t.member("offset", 0).member("channel", 3).member("samplesLength", hadm ? 80 : 624);
            return close_envelope(t);
        case Malformed::bad_offset:
            open_envelope(t, identifier, command);
            t.member("connHandle", 1).member("offset", "first").member("channel", 3);
            t.member("samplesLength", hadm ? 80 : 624);
            return close_envelope(t);
        case Malformed::wrong_sample_count: {
            AoaMeasurement m;
            m.identifier = identifier;
            m.handle = 1;
            // The first chunk is regular in form and holds 32 samples, but it announces a total of
            // 600 where 624 is expected.
            m.samples.assign(600, IQ{1, -1});
            return aoa_chunk_texts(m).front();
        }
        case Malformed::unknown_raw_kind:
            // The name ends in the raw result marker, yet matches none of the three raw commands.
            open_envelope(t, identifier, "RTLS_CMD_XYZ_RESULT_RAW");
            t.member("connHandle", 1).member("offset", 0);
            return close_envelope(t);
    }
    throw std::invalid_argument("unknown malformed kind");
}

std::string plain_twin(std::string text) {
    for (auto at = text.find("RESULT_RAW"); at != std::string::npos; at = text.find("RESULT_RAW", at))
        text.replace(at + 7, 3, "TWN");
    return text;
}

}  // namespace webproxy::tools
