#pragma once
// The texts the back end sends, built for tests: the acknowledgements that
// enable a feature, AoA chunks, and HADM raw results (as texts, or as the
// values the JSON reader delivers, with any one key left out).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json_value.hpp"
#include "formats/json_writer.hpp"

namespace webproxy::test {

// ---- Acknowledgements

// The acknowledgement of an enable command as the back end wraps it.
inline std::string enable_ack(std::string_view command) {
    return R"({"type": "RTLS_RESPONSE", "message": {"command": ")" + std::string(command) +
           R"(", "payload": {"status": "RTLS_SUCCESS"}}})";
}

// The same acknowledgement in its flat form: the command and the status at
// the top level (the proxy looks for the two words, not for their place).
inline std::string flat_enable_ack(std::string_view command) {
    return R"({"command": ")" + std::string(command) + R"(", "status": "RTLS_SUCCESS"})";
}

// ---- AoA chunks

// The words of one AoA-shaped feature: its name in the configuration and
// the packets, its raw-result command, its handle's key, its enable command.
struct AoaFeature {
    std::string name;
    std::string command;
    std::string handle_key;
    std::string enable;
};
inline const AoaFeature kAoa{"aoa", "RTLS_CMD_AOA_RESULT_RAW", "connHandle", "RTLS_CMD_AOA_ENABLE"};
inline const AoaFeature kClAoa{"cl_aoa", "RTLS_CMD_CL_AOA_RESULT_RAW", "syncHandle", "RTLS_CMD_CL_AOA_ENABLE"};

// The samples of one chunk: i = offset + j, q = -(offset + j) - 0.5; "," and
// ":" as separators, or ", " and ": " as the packet text writes them.
inline std::string samples_text(int offset, int count, bool packet_form = false) {
    const std::string comma = packet_form ? ", " : ",";
    const std::string colon = packet_form ? ": " : ":";
    std::string out = "[";
    for (int j = 0; j < count; ++j) {
        if (j) out += comma;
        const int n = offset + j;
        out += "{\"i\"" + colon + std::to_string(n) + comma + "\"q\"" + colon + "-" + std::to_string(n) + ".5}";
    }
    return out + "]";
}

// One chunk, each member as its JSON text.
struct Chunk {
    std::string command = "RTLS_CMD_AOA_RESULT_RAW";
    std::string identifier = "\"01:AB:23:CD:45:EF\"";
    std::string handle_key = "connHandle";
    std::string handle = "1";
    std::string offset = "0";
    std::string channel = "37";
    std::string samples_length = "624";
    std::string rssi = "-55";
    std::string antenna = "1";  // empty: no antenna member
    int sample_count = 32;
    int first_sample = -1;  // -1: the offset's value
};

inline std::string chunk_text(const Chunk& c) {
    const int first = c.first_sample >= 0 ? c.first_sample : std::atoi(c.offset.c_str());
    std::string payload = "\"" + c.handle_key + "\":" + c.handle + ",\"offset\":" + c.offset + ",\"channel\":" +
                          c.channel + ",\"samplesLength\":" + c.samples_length + ",\"rssi\":" + c.rssi;
    if (!c.antenna.empty()) payload += ",\"antenna\":" + c.antenna;
    payload += ",\"samples\":" + samples_text(first, c.sample_count);
    return "{\"type\":\"RTLS_RESPONSE\",\"identifier\":" + c.identifier + ",\"message\":{\"originator\":\"Nwp\"," +
           "\"command\":\"" + c.command + "\",\"payload\":{" + payload + "}}}";
}

// The chunk of a 624-sample measurement at offset 32 * k: the last one holds 16 samples.
inline Chunk measurement_chunk(Chunk c, int k) {
    c.offset = std::to_string(32 * k);
    c.sample_count = k == 19 ? 16 : 32;
    return c;
}

// An arrival order of the twenty chunks that is neither ascending nor descending.
inline std::vector<int> shuffled_chunk_order() {
    return {5, 0, 19, 3, 12, 1, 18, 7, 2, 14, 9, 4, 16, 11, 6, 13, 8, 17, 10, 15};
}

// Chunk k (offset 32 * k) of one 624-sample measurement of feature f, with
// rssi -40 - k and antenna k % 3 + 1.
inline Chunk chunk_of(const AoaFeature& f, int k) {
    Chunk c;
    c.command = f.command;
    c.handle_key = f.handle_key;
    c.rssi = std::to_string(-40 - k);
    c.antenna = std::to_string(k % 3 + 1);
    return measurement_chunk(c, k);
}

// One AoA chunk at offset 0 announcing 9 samples: a whole measurement under
// one_chunk_aoa_configuration (feature_configuration.hpp). pad_samples adds
// that many more samples, to make the packet large.
inline std::string aoa_measurement(int conn_handle, int channel = 37, std::size_t pad_samples = 0) {
    std::string samples;
    for (std::size_t k = 0; k < 9 + pad_samples; ++k) {
        if (k) samples += ", ";
        samples += R"({"i": )" + std::to_string(static_cast<int>(k) - 4) + R"(, "q": )" + std::to_string(3 * k % 7) + "}";
    }
    return R"({"type": "RTLS_RESPONSE", "identifier": "01:AB:23:CD:45:EF", "message": {"command": )"
           R"("RTLS_CMD_AOA_RESULT_RAW", "payload": {"connHandle": )" +
           std::to_string(conn_handle) + R"(, "offset": 0, "channel": )" + std::to_string(channel) +
           R"(, "samplesLength": 9, "rssi": -55, "samples": [)" + samples + "]}}}";
}

// ---- HADM raw results

// One tone of one side. `omit` names a key left out: "freq", "status",
// "pkRssi", "pkRttTicks", "dcOffset", "dcOffset.i", "dcOffset.q",
// "antNSample", "antNSample.i" or "antNSample.q".
struct Tone {
    Value freq = Value(2402);
    Value status = Value("PACKET_CORRECTLY_RECEIVED");
    Value pkRssi = Value(-55);
    Value pkRttTicks = Value(100);
    Value dc_i = Value(1);
    Value dc_q = Value(2);
    std::vector<std::pair<Value, Value>> paths = {{Value(10), Value(20)}};  // antNSample i and q
    std::string omit;
};

inline Value pair_object(const std::string& omit_prefix, const std::string& omit, const Value& i, const Value& q) {
    Object o;
    if (omit != omit_prefix + ".i") o.set("i", i);
    if (omit != omit_prefix + ".q") o.set("q", q);
    return Value(std::move(o));
}

inline Value tone_value(const Tone& t) {
    Object o;
    const auto add = [&](const std::string& key, Value v) {
        if (t.omit != key) o.set(key, std::move(v));
    };
    add("freq", t.freq);
    add("status", t.status);
    add("pkRssi", t.pkRssi);
    add("pkRttTicks", t.pkRttTicks);
    add("dcOffset", pair_object("dcOffset", t.omit, t.dc_i, t.dc_q));
    for (std::size_t p = 0; p < t.paths.size(); ++p) {
        const std::string key = "ant" + std::to_string(p) + "Sample";
        add(key, pair_object(key, t.omit, t.paths[p].first, t.paths[p].second));
    }
    return Value(std::move(o));
}

// One HADM raw result. `omit` names a key left out: "message", "payload",
// "connHandle", "offset", "samplesLength", "role", "samples" or
// "numAntennaPaths".
struct HadmMessage {
    Value identifier = Value("01:AB:23:CD:45:EF");
    Value role = Value("HADM_INITIATOR");
    Value connHandle = Value(1);
    Value offset = Value(0);
    Value samplesLength = Value(0);
    Value numAntennaPaths = Value(1);
    std::vector<Tone> tones;
    std::string omit;
};

inline Value message_value(const HadmMessage& m) {
    Object payload;
    const auto add = [&](Object& o, const std::string& key, Value v) {
        if (m.omit != key) o.set(key, std::move(v));
    };
    add(payload, "connHandle", m.connHandle);
    add(payload, "offset", m.offset);
    add(payload, "samplesLength", m.samplesLength);
    add(payload, "role", m.role);
    Array samples;
    for (const Tone& t : m.tones) samples.push_back(tone_value(t));
    add(payload, "samples", Value(std::move(samples)));
    add(payload, "numAntennaPaths", m.numAntennaPaths);
    Object inner;
    inner.set("type", Value("RTLS_CMD_HADM_RESULT_RAW"));
    add(inner, "payload", Value(std::move(payload)));
    Object top;
    top.set("identifier", m.identifier);
    add(top, "message", Value(std::move(inner)));
    return Value(std::move(top));
}

// The raw result as the back end writes it.
inline std::string message_text(const HadmMessage& m) { return to_packet_text(message_value(m)); }

// Tones 0 .. count-1 of one side, each made by make(k).
template <class Make>
std::vector<Tone> make_tones(std::size_t count, Make make) {
    std::vector<Tone> tones;
    tones.reserve(count);
    for (std::size_t k = 0; k < count; ++k) tones.push_back(make(k));
    return tones;
}

// The two sides of one HADM procedure of count tones with distinct
// frequencies, as the back end sends them.
inline std::vector<std::string> procedure_texts(std::size_t count, int conn_handle = 1) {
    std::vector<std::string> texts;
    for (const char* role : {"HADM_INITIATOR", "HADM_REFLECTOR"}) {
        HadmMessage m;
        m.role = Value(role);
        m.connHandle = Value(conn_handle);
        m.samplesLength = Value(static_cast<std::int64_t>(count));
        m.tones = make_tones(count, [](std::size_t k) {
            Tone t;
            t.freq = Value(static_cast<std::int64_t>(2402 + k));
            return t;
        });
        texts.push_back(message_text(m));
    }
    return texts;
}

}  // namespace webproxy::test
