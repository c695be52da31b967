#pragma once
// The configuration file that the simulator writes (see make_corpus.py),
// which the router targets read, capture saving on or off for all three
// features.

#include <string>
#include <string_view>

namespace webproxy::fuzz {

inline std::string simulator_configuration(bool save) {
    std::string text = R"({
  "aoa_parameters": {
    "aoa_raw_analyze_algo": "phase_difference", "aoa_algo_search_speed": "normal", "aoa_ant_type": "linear_4",
    "aoa_save_raw_data": "%SAVE%",
    "aoa_orvix": {"aoa_sampling_control": 1, "aoa_slot_durations": 2, "aoa_sample_rate": 4}
  },
  "cl_aoa_parameters": {
    "cl_aoa_raw_analyze_algo": "phase_difference", "cl_aoa_algo_search_speed": "normal", "cl_aoa_ant_type": "linear_4",
    "cl_aoa_save_raw_data": "%SAVE%",
    "cl_aoa_config": {"cl_aoa_sampling_control": 1, "cl_aoa_slot_durations": 2, "cl_aoa_sample_rate": 4}
  },
  "hadm_parameters": {
    "hadm_config": {"toneAntennaConfigId": 0}, "hadm_raw_analyze_algo": "phase_slope", "hadm_save_raw_data": "%SAVE%"
  }
})";
    const std::string_view flag = save ? "yes" : "no";
    for (std::size_t at; (at = text.find("%SAVE%")) != std::string::npos;) text.replace(at, 6, flag);
    return text;
}

}  // namespace webproxy::fuzz
