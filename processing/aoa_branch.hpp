#pragma once
// What differs between the AoA and the CL AoA branch: both run the same
// assembly (AoaAssembler) under their own names and settings.

#include <string_view>

#include "core/feature.hpp"
#include "processing/feature_settings.hpp"

namespace webproxy {

struct AoaBranch {
    std::string_view handle_key;  // payload member naming the handle
    Feature feature;              // of packets, capture file names and counts
    std::string_view drop_name;   // first word of the drop line
    const AoaSettingKeys& setting_keys;
};

inline constexpr AoaBranch AOA_BRANCH{"connHandle", Feature::aoa, "RTLS_CMD_AOA_RESULT_RAW", AOA_SETTING_KEYS};
inline constexpr AoaBranch CL_AOA_BRANCH{"syncHandle", Feature::cl_aoa, "RTLS_CMD_CL_AOA_RESULT_RAW",
                                         CL_AOA_SETTING_KEYS};

}  // namespace webproxy
