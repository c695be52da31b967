#pragma once
// Back-end messages that complete an AoA measurement in one chunk: the
// configuration that makes it so, its acknowledgement, and the chunk.

#include <cstddef>
#include <string>
#include <string_view>

namespace webproxy::test {

// A configuration whose AoA measurements hold 9 samples, so one chunk
// completes one: filtering 0, (74 / 74 + 8) * 1 = 9.
inline std::string one_chunk_aoa_configuration(bool save, std::string_view algo = "music", int algo_speed = 2) {
    return std::string(R"({"aoa_parameters": {"aoa_raw_analyze_algo": ")") + std::string(algo) +
           R"(", "aoa_algo_search_speed": )" + std::to_string(algo_speed) +
           R"(, "aoa_ant_type": "linear_ant", "aoa_save_raw_data": ")" +
           (save ? "yes" : "no") +
           R"(", "aoa_orvix": {"aoa_sampling_control": 0, "aoa_slot_durations": 74, "aoa_sample_rate": 1}}})";
}

inline constexpr std::string_view kAoaEnableAck =
    R"({"type": "RTLS_RESPONSE", "message": {"command": "RTLS_CMD_AOA_ENABLE", "payload": {"status": "RTLS_SUCCESS"}}})";

// One AoA chunk at offset 0 announcing 9 samples: a whole measurement under
// the configuration above. pad_samples adds that many more samples, to make
// the packet large.
inline std::string aoa_measurement(int conn_handle, int channel = 37, std::size_t pad_samples = 0) {
    std::string samples;
    for (std::size_t k = 0; k < 9 + pad_samples; ++k) {
        if (k) samples += ", ";
        samples += R"({"i": )" + std::to_string(static_cast<int>(k) - 4) + R"(, "q": )" + std::to_string(3 * k % 7) + "}";
    }
    return R"({"type": "RTLS_RESPONSE", "identifier": "01:AB:23:CD:45:EF", "message": {"command": )"
           R"("RTLS_CMD_AOA_RESULT_RAW", "payload": {"connHandle": )" +
           std::to_string(conn_handle) + R"(, "offset": 0, "channel": )" + std::to_string(channel) +
           R"(, "samplesLength": 9, "rssi": -55, "samples": [)" + samples + "]}}}";
}

}  // namespace webproxy::test
