#pragma once
// A Router whose outputs land in vectors, with a configuration file and a
// capture folder of its own in a fresh temporary directory; and the texts of
// back-end messages as the back end writes them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "formats/json_writer.hpp"
#include "processing/router.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/line_log.hpp"

namespace webproxy {
// Values in failure messages as their packet text.
inline void PrintTo(const Value& v, std::ostream* os) { *os << to_packet_text(v); }
}  // namespace webproxy

namespace webproxy::test {

class RouterFixture : public ::testing::Test {
protected:
    RouterFixture() : dir(temp.path()), config_path(dir / "config.json") { renew_router(); }
    // The folder goes only once no capture writer uses it.
    ~RouterFixture() override { writers.wait_idle(std::chrono::seconds(10)); }

    // A router as at start: no settings loaded, no raw state.
    void renew_router() {
        router = std::make_unique<Router>(config_path.string(), outputs(), writers, CaptureFolder{dir});
    }

    Outputs outputs() {
        return Outputs{[this](std::string t) { front_ends.push_back(std::move(t)); },
                       [this](std::string t) { engine.push_back(std::move(t)); },
                       [this](std::string t) { console.push_back(std::move(t)); }};
    }

    void write_config(const std::string& text) const { std::ofstream(config_path, std::ios::binary) << text; }

    TempDir temp;
    std::filesystem::path dir;
    std::filesystem::path config_path;
    LineLog capture_errors;
    CaptureWriters writers{capture_errors.sink(), std::chrono::milliseconds(0)};  // every line
    std::vector<std::string> front_ends, engine, console;
    std::unique_ptr<Router> router;
};

// The AoA-shaped settings section of one feature ("aoa" or "cl_aoa"), values
// as JSON texts. The member named by omit ("algo", "speed", "sampling",
// "ant_type", "save", "slot", "rate" or "radio" for the whole radio settings
// object) is left out.
struct AoaConfig {
    std::string algo = "\"music\"";
    std::string speed = "2";
    std::string sampling = "0";
    std::string ant_type = "\"plain_ant\"";
    std::string save = "\"no\"";
    std::string slot = "2.0";
    std::string rate = "4";
    std::string omit;

    std::string section(const std::string& feature) const {
        const std::string radio = feature == "aoa" ? "aoa_orvix" : "cl_aoa_config";
        std::vector<std::string> inner, outer;
        auto add = [&](std::vector<std::string>& to, const char* name, const std::string& key, const std::string& v) {
            if (omit != name) to.push_back("\"" + key + "\": " + v);
        };
        add(inner, "sampling", feature + "_sampling_control", sampling);
        add(inner, "slot", feature + "_slot_durations", slot);
        add(inner, "rate", feature + "_sample_rate", rate);
        add(outer, "algo", feature + "_raw_analyze_algo", algo);
        add(outer, "speed", feature + "_algo_search_speed", speed);
        add(outer, "radio", radio, "{" + join(inner) + "}");
        add(outer, "ant_type", feature + "_ant_type", ant_type);
        add(outer, "save", feature + "_save_raw_data", save);
        return "\"" + feature + "_parameters\": {" + join(outer) + "}";
    }

    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
        return out;
    }
};

inline std::string enable_ack(const std::string& command) {
    return R"({"type": "RTLS_RESPONSE", "message": {"command": ")" + command + R"(", "payload": {"status": "RTLS_SUCCESS"}}})";
}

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

struct Chunk {
    std::string command = "RTLS_CMD_AOA_RESULT_RAW";
    std::string identifier = "\"01:AB:23:CD:45:EF\"";  // JSON text of each value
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

inline std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

struct Feature {
    std::string name;  // feature word
    std::string command;
    std::string handle_key;
    std::string enable;
};
inline const Feature kAoa{"aoa", "RTLS_CMD_AOA_RESULT_RAW", "connHandle", "RTLS_CMD_AOA_ENABLE"};
inline const Feature kClAoa{"cl_aoa", "RTLS_CMD_CL_AOA_RESULT_RAW", "syncHandle", "RTLS_CMD_CL_AOA_ENABLE"};

// Chunk k (offset 32 * k) of one 624-sample measurement of feature f, with
// rssi -40 - k and antenna k % 3 + 1.
inline Chunk chunk_of(const Feature& f, int k) {
    Chunk c;
    c.command = f.command;
    c.handle_key = f.handle_key;
    c.rssi = std::to_string(-40 - k);
    c.antenna = std::to_string(k % 3 + 1);
    return measurement_chunk(c, k);
}

// The packet of one measurement sent in the given order, written out by
// hand; the settings texts as the configuration holds them.
struct PacketSettings {
    std::string algo, speed, ant_type, antenna, slot, rate, filtering;
    bool chunk_antennas;  // the chunks' antenna values, else 6
};

inline std::string expected_packet(const Feature& f, const std::vector<int>& order, const PacketSettings& s) {
    std::vector<std::string> rssi, antenna, offsets, slot, rate, filtering;
    for (int k : order) {
        rssi.push_back(std::to_string(-40 - k));
        antenna.push_back(s.chunk_antennas ? std::to_string(k % 3 + 1) : "6");
        offsets.push_back("\"" + std::to_string(32 * k) + "\": " + samples_text(32 * k, k == 19 ? 16 : 32, true));
        slot.push_back(s.slot);
        rate.push_back(s.rate);
        filtering.push_back(s.filtering);
    }
    std::string members;
    for (const auto& o : offsets) members += (members.empty() ? "" : ", ") + o;
    return "{\"feature\": \"" + f.name + "\", \"algo\": " + s.algo + ", \"algo_speed\": " + s.speed +
           ", \"ant_type\": " + s.ant_type +
           ", \"identifier\": \"01:AB:23:CD:45:EF\", \"connHandle\": 1, \"channel\": 37, \"antenna\": " + s.antenna +
           ", \"acc_data\": {\"rssi\": " + list_text(rssi) + ", \"antenna\": " + list_text(antenna) +
           ", \"samplesLength\": 624, \"offset_vs_samples\": {" + members + "}, \"slot_duration\": " +
           list_text(slot) + ", \"sample_rate\": " + list_text(rate) + ", \"filtering\": " + list_text(filtering) +
           "}}";
}

}  // namespace webproxy::test
