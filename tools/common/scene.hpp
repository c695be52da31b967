#pragma once
// The scene that the back-end simulator plays: devices at known, slowly
// changing distances and angles, the features each one reports, and the
// radio settings that the proxy's configuration file must agree with.

#include <string>
#include <string_view>
#include <vector>

#include "tools/common/radio_model.hpp"

namespace webproxy::tools {

struct Device {
    std::string identifier;  // for instance "01:AB:23:CD:45:EF"
    double distance_m = 3.0;
    double angle_deg = 0.0;
    bool aoa = true;
    bool cl_aoa = true;
    bool hadm = true;
    int conn_handle = 1;  // AoA connection and HADM procedures
    int sync_handle = 1;  // CL AoA periodic-advertising sync
    // Slow motion: the distance and the angle swing sinusoidally around their
    // base values by these amounts, over this period.
    double distance_swing_m = 0.5;
    double angle_swing_deg = 10.0;
    double period_s = 60.0;
};

struct Position {
    double distance_m = 0;
    double angle_deg = 0;
};

// Where the device is at scene time t (seconds from the start).
Position position_at(const Device& device, double t);

struct Scene {
    std::vector<Device> devices;
    int tone_antenna_config_id = 0;
    AoaArray aoa_array;
    int aoa_samples = 624;           // samples per AoA and CL AoA measurement
    int hadm_tones_per_message = 20;  // tones per HADM raw result
};

// `devices` devices spread over 1.5 to 20 m and -50 to 50 degrees, each with
// the given features ("aoa", "cl_aoa", "hadm").
Scene default_scene(int devices, const std::vector<std::string>& features, int tone_antenna_config_id);

// A scene file: {"devices": [{"identifier": ..., "distance_m": ..., "angle_deg": ...,
// "features": ["aoa", "hadm"], "conn_handle": ..., "sync_handle": ...,
// "distance_swing_m": ..., "angle_swing_deg": ..., "period_s": ...}, ...],
// "tone_antenna_config_id": 0, "aoa_antennas": 4, "aoa_spacing_m": 0.06,
// "aoa_samples": 624, "hadm_tones_per_message": 20}. Every member but
// "devices" and each device's "identifier" is optional. std::runtime_error
// (or a JSON error) when the text is not such a scene.
Scene parse_scene(std::string_view json_text);

// The proxy configuration file that matches the scene: all three features,
// sampling control 1 (filtering on, so 624 samples per AoA measurement),
// the scene's tone antenna configuration id, saving capture files on or off.
std::string proxy_configuration_text(const Scene& scene, bool save_raw);

}  // namespace webproxy::tools
