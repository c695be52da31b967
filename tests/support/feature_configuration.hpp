#pragma once
// The proxy's configuration file for tests: the settings section of each
// feature, and the file made of sections.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy::test {

inline std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The configuration file of the given sections.
inline std::string configuration_text(std::initializer_list<std::string> sections) {
    return "{" + joined(sections) + "}";
}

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
        add(outer, "radio", radio, "{" + joined(inner) + "}");
        add(outer, "ant_type", feature + "_ant_type", ant_type);
        add(outer, "save", feature + "_save_raw_data", save);
        return "\"" + feature + "_parameters\": {" + joined(outer) + "}";
    }
};

// The AoA section whose measurements hold 9 samples, so one chunk
// (aoa_measurement in back_end_messages.hpp) completes one: filtering 0,
// (74 / 74 + 8) * 1 = 9.
inline std::string one_chunk_aoa_section(bool save, std::string_view algo = "music", int algo_speed = 2) {
    AoaConfig c;
    c.algo = "\"" + std::string(algo) + "\"";
    c.speed = std::to_string(algo_speed);
    c.ant_type = "\"linear_ant\"";
    c.save = save ? "\"yes\"" : "\"no\"";
    c.slot = "74";
    c.rate = "1";
    return c.section("aoa");
}

inline std::string one_chunk_aoa_configuration(bool save, std::string_view algo = "music", int algo_speed = 2) {
    return configuration_text({one_chunk_aoa_section(save, algo, algo_speed)});
}

// The HADM section: the tone antenna configuration (its JSON text; 0 is one
// antenna path, 7 four) and the saving of raw data ("yes" or "no").
inline std::string hadm_section(std::string_view tone_antenna_config_id = "0", std::string_view save = "no") {
    return R"("hadm_parameters": {"hadm_config": {"toneAntennaConfigId": )" + std::string(tone_antenna_config_id) +
           R"(}, "hadm_raw_analyze_algo": "vennic", "hadm_save_raw_data": ")" + std::string(save) + "\"}";
}

}  // namespace webproxy::test
