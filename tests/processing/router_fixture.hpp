#pragma once
// A Router whose outputs land in vectors, with a configuration file and a
// capture folder of its own in a fresh temporary directory; and the AoA
// packets it writes for the engine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "formats/json_writer.hpp"
#include "processing/router.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/line_log.hpp"
#include "tests/support/temp_dir.hpp"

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

inline std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

// The packet of one measurement sent in the given order, written out by
// hand; the settings texts as the configuration holds them.
struct PacketSettings {
    std::string algo, speed, ant_type, antenna, slot, rate, filtering;
    bool chunk_antennas;  // the chunks' antenna values, else 6
};

inline std::string expected_packet(const AoaFeature& f, const std::vector<int>& order, const PacketSettings& s) {
    std::vector<std::string> rssi, antenna, offsets, slot, rate, filtering;
    for (int k : order) {
        rssi.push_back(std::to_string(-40 - k));
        antenna.push_back(s.chunk_antennas ? std::to_string(k % 3 + 1) : "6");
        offsets.push_back("\"" + std::to_string(32 * k) + "\": " + samples_text(32 * k, k == 19 ? 16 : 32, true));
        slot.push_back(s.slot);
        rate.push_back(s.rate);
        filtering.push_back(s.filtering);
    }
    return "{\"feature\": \"" + f.name + "\", \"algo\": " + s.algo + ", \"algo_speed\": " + s.speed +
           ", \"ant_type\": " + s.ant_type +
           ", \"identifier\": \"01:AB:23:CD:45:EF\", \"connHandle\": 1, \"channel\": 37, \"antenna\": " + s.antenna +
           ", \"acc_data\": {\"rssi\": " + list_text(rssi) + ", \"antenna\": " + list_text(antenna) +
           ", \"samplesLength\": 624, \"offset_vs_samples\": {" + joined(offsets) + "}, \"slot_duration\": " +
           list_text(slot) + ", \"sample_rate\": " + list_text(rate) + ", \"filtering\": " + list_text(filtering) +
           "}}";
}

}  // namespace webproxy::test
