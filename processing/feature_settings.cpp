#include "processing/feature_settings.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "formats/json_reader.hpp"

namespace webproxy {

namespace {

// The lowest bit of an integer of any size: for the decimal digits of a big
// integer it is the parity of the last digit, as for two's complement.
std::int64_t lowest_bit(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int: return v.as_int64() & 1;
    case Value::Kind::UInt: return static_cast<std::int64_t>(v.as_uint64() & 1U);
    case Value::Kind::BigInt: return (v.as_big_integer().digits.back() - '0') & 1;
    default: throw JsonError(std::string("sampling control must be an integer, got ") + v.kind_name());
    }
}

}  // namespace

Value read_configuration_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open configuration file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw std::runtime_error("cannot read configuration file " + path);
    return parse_json(text.view());
}

bool save_flag_is_on(const Value& flag) {
    const std::string& text = flag.as_string();
    if (text.size() != 3) return false;
    static constexpr std::string_view yes = "yes";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != yes[i]) return false;
    }
    return true;
}

void load_aoa_settings(AoaSettings& settings, const Value& config, const AoaSettingKeys& keys) {
    const Value& section = config[keys.section];
    settings.algo = section[keys.algo];
    settings.algo_speed = section[keys.algo_speed];
    const Value& sampling_control = section[keys.config][keys.sampling_control];
    settings.selected_ant = Value(sampling_control.as_double() >= 32 ? 2 : 1);
    settings.ant_type = section[keys.ant_type];
    settings.save_raw = save_flag_is_on(section[keys.save_raw_data]);
    settings.slot_duration = section[keys.config][keys.slot_durations];
    settings.sample_rate = section[keys.config][keys.sample_rate];
    settings.filtering = Value(lowest_bit(sampling_control));
}

void load_hadm_settings(HadmSettings& settings, const Value& config) {
    const Value& section = config["hadm_parameters"];
    settings.tone_antenna_config_id = section["hadm_config"]["toneAntennaConfigId"];
    settings.algo = section["hadm_raw_analyze_algo"];
    settings.save_raw = save_flag_is_on(section["hadm_save_raw_data"]);
}

}  // namespace webproxy
