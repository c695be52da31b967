#pragma once
// The per-feature settings that an enable acknowledgement loads from the
// configuration file. Values that the file gives "as is" keep their JSON kind.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

// Settings of AoA, and (with the cl_aoa_ keys) of CL AoA: the same shape.
struct AoaSettings {
    Value selected_ant;              // null until loaded, then integer 1 or 2
    Value algo;                      // as configured
    Value algo_speed;                // as configured
    Value ant_type;                  // as configured
    bool save_raw = false;
    Value slot_duration = Value(-1); // as configured
    Value sample_rate = Value(-1);   // as configured
    Value filtering = Value(-1);     // integer 0 or 1 once loaded
};

struct HadmSettings {
    Value tone_antenna_config_id;  // null until loaded
    Value algo;                    // as configured
    bool save_raw = false;
};

// Where the AoA-shaped settings of one feature stand in the configuration file.
struct AoaSettingKeys {
    std::string_view section;           // "aoa_parameters"
    std::string_view algo;              // in section
    std::string_view algo_speed;        // in section
    std::string_view config;            // sub-object of section holding the radio settings
    std::string_view sampling_control;  // in config
    std::string_view ant_type;          // in section
    std::string_view save_raw_data;     // in section
    std::string_view slot_durations;    // in config
    std::string_view sample_rate;       // in config
};

inline constexpr AoaSettingKeys AOA_SETTING_KEYS{
    "aoa_parameters", "aoa_raw_analyze_algo", "aoa_algo_search_speed", "aoa_orvix", "aoa_sampling_control",
    "aoa_ant_type",   "aoa_save_raw_data",    "aoa_slot_durations",    "aoa_sample_rate"};

inline constexpr AoaSettingKeys CL_AOA_SETTING_KEYS{
    "cl_aoa_parameters", "cl_aoa_raw_analyze_algo", "cl_aoa_algo_search_speed", "cl_aoa_config",
    "cl_aoa_sampling_control", "cl_aoa_ant_type", "cl_aoa_save_raw_data", "cl_aoa_slot_durations",
    "cl_aoa_sample_rate"};

// A configuration file that cannot be read, is not one JSON document, or
// lacks a member that a load needs (or holds one it cannot use). The text
// names the file and the reason, and the member's path from the top level
// when a member is at fault:
//   cannot open configuration file '/etc/p.json': No such file or directory
//   configuration file '/etc/p.json': invalid JSON at line 2, column 5 (offset 21): ...
//   configuration file '/etc/p.json': missing member 'aoa_parameters → aoa_ant_type'
//   configuration file '/etc/p.json': member 'aoa_parameters → aoa_save_raw_data': expected text, got integer
class ConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration file read whole and parsed, with its path.
struct ConfigurationFile {
    std::string path;
    Value document;
};

// The largest configuration file read (a path such as /dev/zero must not
// take the memory): far beyond any real one.
inline constexpr std::size_t max_configuration_file_size = 16 * 1024 * 1024;

// ConfigurationError when the file cannot be opened or read, is larger than
// max_configuration_file_size, or is not one JSON document.
ConfigurationFile read_configuration_file(const std::string& path);

// Assigns the settings one at a time, in file order. A member that is missing
// or unusable raises ConfigurationError: the settings assigned before it keep
// their new values, the rest keep their old ones.
void load_aoa_settings(AoaSettings& settings, const ConfigurationFile& file, const AoaSettingKeys& keys);
void load_hadm_settings(HadmSettings& settings, const ConfigurationFile& file);

// Whether a save flag turns saving on: a text that is "yes" in any letter case.
// JsonError when the flag is not a text.
bool save_flag_is_on(const Value& flag);

}  // namespace webproxy
