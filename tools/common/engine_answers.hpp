#pragma once
// The engine stand-in's answers: one small JSON text per analysis packet,
// which the proxy relays to the front ends. The first member, "engine_answer",
// numbers the answers from 1 and tells them apart from back-end messages.
//   HADM:  {"engine_answer": n, "feature": "hadm", "identifier": ..., "connHandle": ...,
//           "distance_m": ..., "rtt_distance_m": ..., "tones": 75, "rssi": ...}
//   AoA, CL AoA: {"engine_answer": n, "feature": "aoa", "identifier": ..., "connHandle": ...,
//           "channel": ..., "angle_deg": ..., "samples": 624}
//   A packet that cannot be estimated: {"engine_answer": n, "feature": ..., "identifier": ...,
//           "error": "why"} (feature and identifier when the packet has them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/radio_model.hpp"

namespace webproxy::tools {

// The answer text for one packet text. Never raises: a packet that cannot be
// read or estimated gets an answer with "error".
std::string engine_answer_text(std::string_view packet_text, std::uint64_t number, const AoaArray& array);

struct EngineAnswer {
    std::uint64_t number = 0;
    std::string feature;
    std::string identifier;
    std::optional<double> distance_m;      // HADM, from the phase slope
    std::optional<double> rtt_distance_m;  // HADM, the packet's rtt_mean_raw
    std::optional<double> angle_deg;       // AoA and CL AoA
    std::string error;
};

// The answer in a text that the front end received; nothing when the text is
// not an engine answer.
std::optional<EngineAnswer> read_engine_answer(std::string_view text);

}  // namespace webproxy::tools
