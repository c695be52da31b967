#pragma once
// HADM raw results built as the JSON reader would deliver them, with any one
// key left out, for the HADM table and analysis tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/json_value.hpp"
#include "formats/json_writer.hpp"
#include "tests/support/file_text.hpp"

namespace webproxy::test {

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

// Tones 0 .. count-1 of one side, each made by make(k).
template <class Make>
std::vector<Tone> make_tones(std::size_t count, Make make) {
    std::vector<Tone> tones;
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
        texts.push_back(to_packet_text(message_value(m)));
    }
    return texts;
}

}  // namespace webproxy::test
