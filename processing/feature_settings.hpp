#pragma once
// The per-feature settings that an enable acknowledgement loads from the
// configuration file. Values that the file gives "as is" keep their JSON kind.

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

}  // namespace webproxy
