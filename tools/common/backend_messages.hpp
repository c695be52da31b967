#pragma once
// Texts of the messages that a positioning back end sends: enable
// acknowledgements, raw results cut into chunks as the back end cuts them,
// ordinary reports for the front ends, and deliberately malformed raw
// results. Every message is a JSON object {"identifier": ..., "message":
// {"originator": ..., "command": ..., "payload": {...}}}; the command name is
// what marks a raw result, so no other message may hold "RESULT_RAW".

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/radio_model.hpp"
#include "tools/common/scene.hpp"

namespace webproxy::tools {

inline constexpr int kAoaChunkSamples = 32;

inline constexpr const char* kCmdAoaEnable = "RTLS_CMD_AOA_ENABLE";
inline constexpr const char* kCmdClAoaEnable = "RTLS_CMD_CL_AOA_ENABLE";
inline constexpr const char* kCmdHadmEnable = "RTLS_CMD_HADM_ENABLE";
inline constexpr const char* kCmdAoaRaw = "RTLS_CMD_AOA_RESULT_RAW";
inline constexpr const char* kCmdClAoaRaw = "RTLS_CMD_CL_AOA_RESULT_RAW";
inline constexpr const char* kCmdHadmRaw = "RTLS_CMD_HADM_RESULT_RAW";
// Reports of the simulator itself; the monitor reads them.
inline constexpr const char* kEvtTruth = "RTLS_EVT_SIMULATION_TRUTH";
inline constexpr const char* kEvtSummary = "RTLS_EVT_SIMULATION_SUMMARY";
inline constexpr const char* kEvtDeviceStatus = "RTLS_EVT_DEVICE_STATUS";

// An acknowledgement of a successful enable command.
std::string enable_ack_text(std::string_view identifier, std::string_view command);

// One measurement of the AoA (or, with cl_aoa, the CL AoA) branch: chunks of
// 32 samples at offsets 0, 32, ..., in order, each announcing samples.size()
// as the sample count.
struct AoaMeasurement {
    bool cl_aoa = false;
    std::string identifier;
    int handle = 0;  // connHandle, or syncHandle for CL AoA
    int channel = 0;
    int rssi = 0;
    int antenna = 1;
    std::vector<IQ> samples;
};
std::vector<std::string> aoa_chunk_texts(const AoaMeasurement& measurement);

// The raw results of one HADM procedure: each side's tones cut into runs of
// tones_per_message, the two sides' runs alternating, starting with the
// initiator or, when reflector_first, with the reflector.
std::vector<std::string> hadm_procedure_texts(std::string_view identifier, int conn_handle, int config_id,
                                              const HadmProcedure& procedure, int tones_per_message,
                                              bool reflector_first);

// The scene's truth about a device at one moment, for the monitor.
std::string truth_text(std::string_view identifier, double scene_time_s, const Position& position);
// An ordinary periodic report of a device.
std::string device_status_text(std::string_view identifier, double uptime_s, int battery_pct);

// What the simulator sent, announced at the end of a run.
struct TrafficCounts {
    std::uint64_t acks = 0;
    std::uint64_t aoa_measurements = 0;
    std::uint64_t aoa_chunks = 0;
    std::uint64_t cl_aoa_measurements = 0;
    std::uint64_t cl_aoa_chunks = 0;
    std::uint64_t hadm_procedures = 0;
    std::uint64_t hadm_messages = 0;
    std::uint64_t truths = 0;
    std::uint64_t statuses = 0;
    std::uint64_t malformed = 0;
    std::uint64_t plain_twins = 0;  // raw results sent renamed, as plain relayed messages
    std::uint64_t replayed = 0;

    // Messages that the proxy relays to the front ends (this summary not included).
    std::uint64_t non_raw() const { return acks + truths + statuses + plain_twins + replayed_non_raw; }
    std::uint64_t replayed_non_raw = 0;
};
std::string summary_text(const TrafficCounts& counts);

// Malformed raw results. Each fails in the proxy before it can touch any
// measurement in progress, so the proxy must go on serving everything else
// without loss.
enum class Malformed {
    bad_json,           // a raw result cut short: not one JSON document
    top_level_array,    // valid JSON, but not an object
    no_identifier,      // object without "identifier"
    no_payload,         // "message" without "payload"
    payload_not_object, // "payload" is an array
    no_handle,          // AoA or HADM payload without its handle
    bad_offset,         // "offset" that no integer can be made of
    wrong_sample_count, // AoA chunk announcing a count the settings do not expect
    unknown_raw_kind,   // "RESULT_RAW" under a name that is none of the three kinds
};
inline constexpr int kMalformedKinds = 9;
const char* malformed_name(Malformed kind);
std::string malformed_text(Malformed kind, std::string_view identifier, std::mt19937_64& rng);

// The same text with "RESULT_RAW" renamed to "RESULT_TWN": equal in size and
// shape, but relayed by the proxy as an ordinary message.
std::string plain_twin(std::string text);

}  // namespace webproxy::tools
