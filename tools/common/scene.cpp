/*
 * Makes the simulator's scenes, either generated from a device count or read from JSON, and
 * derives moving positions and a matching proxy configuration from them. Both ways of making a
 * scene check the antenna configuration id and feature names up front, so a bad setting fails
 * before any traffic is made. Fields a JSON scene leaves out mostly keep the defaults of the
 * structs.
 */
#include "tools/common/scene.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "formats/json_reader.hpp"
#include "tools/common/json_text.hpp"

namespace webproxy::tools {

// The period must not be zero, as it is a divisor. Distance starts at its base value, but the
// angle starts at sin(1), about 0.84 of its swing. The angle also turns at 0.7 of the rate, so a
// 60 s period gives it a cycle of about 86 s and the two do not move in step.
Position position_at(const Device& device, double t) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    const double w = two_pi / device.period_s;
    return {device.distance_m + device.distance_swing_m * std::sin(w * t),
            device.angle_deg + device.angle_swing_deg * std::sin(0.7 * w * t + 1.0)};
}

Scene default_scene(int devices, const std::vector<std::string>& features, int tone_antenna_config_id) {
    auto wants = [&](std::string_view name) {
        for (const auto& f : features)
            if (f == name) return true;
        return false;
    };
    for (const auto& f : features)
        if (f != "aoa" && f != "cl_aoa" && f != "hadm") throw std::runtime_error("unknown feature " + f);
    // Called only for its exception; the path count is not needed.
    hadm_antenna_paths(tone_antenna_config_id);  // rejects ids outside 0 to 7

    Scene scene;
    scene.tone_antenna_config_id = tone_antenna_config_id;
    for (int k = 0; k < devices; ++k) {
        Device device;
        char id[32];
        // The first device becomes 01:AB:23:CD:45:EF. Both varying bytes wrap at 256, so
        // identifiers repeat from the 257th device on.
        std::snprintf(id, sizeof id, "%02X:AB:23:CD:45:%02X", (k + 1) & 0xFF, (0xEF + k) & 0xFF);
        device.identifier = id;
        // The remainder keeps the base distance from 1.5 up to but not including 19.5 m. Device 0
        // sits at 2.5 m; for k = 7, 18.5 wraps to 0.5 and gives 2.0 m.
        device.distance_m = 1.5 + std::fmod(2.5 * k + 1.0, 18.0);
        // Same scheme for -50 up to 50 degrees: k = 0 gives -30, and k = 3 wraps 131 to 31 and
        // gives -19.
        device.angle_deg = -50.0 + std::fmod(37.0 * k + 20.0, 100.0);
        device.aoa = wants("aoa");
        device.cl_aoa = wants("cl_aoa");
        device.hadm = wants("hadm");
        device.conn_handle = k + 1;
        device.sync_handle = 100 + k;
        // Differing periods keep the devices from swinging together.
        device.period_s = 40.0 + 7.0 * k;
        scene.devices.push_back(device);
    }
    return scene;
}

namespace {

// The fallback applies only when the member is absent; a member that is present is always
// converted.
double number_or(const Object& o, std::string_view key, double fallback) {
    const Value* v = o.find(key);
    return v ? v->as_double() : fallback;
}

int integer_or(const Object& o, std::string_view key, int fallback) {
    const Value* v = o.find(key);
    return v ? static_cast<int>(v->as_int64()) : fallback;
}

}  // namespace

Scene parse_scene(std::string_view json_text) {
    const Value doc = parse_json(json_text);
    const Object& top = doc.as_object();
    Scene scene;
    scene.tone_antenna_config_id = integer_or(top, "tone_antenna_config_id", 0);
    // Rejects a bad id here, before the devices are read.
    hadm_antenna_paths(scene.tone_antenna_config_id);
    scene.aoa_array.antennas = integer_or(top, "aoa_antennas", scene.aoa_array.antennas);
    scene.aoa_array.spacing_m = number_or(top, "aoa_spacing_m", scene.aoa_array.spacing_m);
    scene.aoa_samples = integer_or(top, "aoa_samples", scene.aoa_samples);
    scene.hadm_tones_per_message = integer_or(top, "hadm_tones_per_message", scene.hadm_tones_per_message);
    // An angle comes from the phase step between neighbouring antennas, so a single one cannot
    // give it.
    if (scene.aoa_array.antennas < 2) throw std::runtime_error("aoa_antennas must be at least 2");
    if (scene.aoa_samples < 1) throw std::runtime_error("aoa_samples must be positive");
    if (scene.hadm_tones_per_message < 1) throw std::runtime_error("hadm_tones_per_message must be positive");

    int k = 0;
    for (const Value& entry : top.at("devices").as_array()) {
        const Object& d = entry.as_object();
        Device device;
        device.identifier = d.at("identifier").as_string();
        device.distance_m = number_or(d, "distance_m", device.distance_m);
        device.angle_deg = number_or(d, "angle_deg", device.angle_deg);
        if (const Value* features = d.find("features")) {
            // A list replaces the defaults rather than adding to them. Without "features" all
            // three stay on, and an empty list turns all three off.
            device.aoa = device.cl_aoa = device.hadm = false;
            for (const Value& f : features->as_array()) {
                const std::string& name = f.as_string();
                if (name == "aoa") device.aoa = true;
                else if (name == "cl_aoa") device.cl_aoa = true;
                else if (name == "hadm") device.hadm = true;
                else throw std::runtime_error("unknown feature " + name);
            }
        }
        // Default handles follow the position in the list, numbered as in default_scene: the third
        // device gets 3 and 102.
        device.conn_handle = integer_or(d, "conn_handle", k + 1);
        device.sync_handle = integer_or(d, "sync_handle", 100 + k);
        device.distance_swing_m = number_or(d, "distance_swing_m", device.distance_swing_m);
        device.angle_swing_deg = number_or(d, "angle_swing_deg", device.angle_swing_deg);
        device.period_s = number_or(d, "period_s", device.period_s);
        // position_at divides by the period.
        if (device.period_s <= 0) throw std::runtime_error("period_s must be positive");
        scene.devices.push_back(device);
        ++k;
    }
    if (scene.devices.empty()) throw std::runtime_error("a scene needs at least one device");
    return scene;
}

// Only the antenna count and the tone antenna configuration id come from the scene; the remaining
// settings are fixed apart from the save switch. Antenna spacing and sample count are not written,
// so changing them in a scene leaves this text as it was.
std::string proxy_configuration_text(const Scene& scene, bool save_raw) {
    // The switch is written as the text "yes" or "no", not as a JSON boolean.
    const char* save = save_raw ? "yes" : "no";
    JsonText t;
    t.begin_object();
    t.key("aoa_parameters").begin_object();
    t.member("aoa_raw_analyze_algo", "phase_difference").member("aoa_algo_search_speed", "normal");
    t.member("aoa_ant_type", "linear_" + std::to_string(scene.aoa_array.antennas)).member("aoa_save_raw_data", save);
    t.key("aoa_orvix").begin_object();
    t.member("aoa_sampling_control", 1).member("aoa_slot_durations", 2).member("aoa_sample_rate", 4);
    // Closes the inner object and then aoa_parameters; each begin_object() needs its own end here.
    t.end_object().end_object();
    t.key("cl_aoa_parameters").begin_object();
    t.member("cl_aoa_raw_analyze_algo", "phase_difference").member("cl_aoa_algo_search_speed", "normal");
    t.member("cl_aoa_ant_type", "linear_" + std::to_string(scene.aoa_array.antennas));
    t.member("cl_aoa_save_raw_data", save);
    t.key("cl_aoa_config").begin_object();
    t.member("cl_aoa_sampling_control", 1).member("cl_aoa_slot_durations", 2).member("cl_aoa_sample_rate", 4);
    t.end_object().end_object();
    t.key("hadm_parameters").begin_object();
    t.key("hadm_config").begin_object().member("toneAntennaConfigId", scene.tone_antenna_config_id).end_object();
    t.member("hadm_raw_analyze_algo", "phase_slope").member("hadm_save_raw_data", save);
    t.end_object();
    t.end_object();
    return t.take();
}

}  // namespace webproxy::tools
