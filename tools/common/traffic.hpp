#pragma once
// The back-end simulator's traffic, apart from any socket: a deterministic
// sequence of message texts for a scene and a seed, produced round by round.
// A round reports every device once: its truth, now and then a status report,
// one measurement per enabled feature, and, at the chosen rate, malformed raw
// results. The AoA and CL AoA chunks of the round's devices are interleaved
// with each other and with the round's HADM raw results; HADM procedures
// follow one another, since the proxy keeps a single HADM tone table.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/common/backend_messages.hpp"
#include "tools/common/scene.hpp"

namespace webproxy::tools {

struct TrafficOptions {
    std::uint64_t seed = 1;
    double malformed_rate = 0.0;  // malformed raw results per regular message
    bool plain_twins = false;     // send every raw result renamed, as an ordinary message
    double round_interval_s = 0.05;  // scene time between rounds
    double status_interval_s = 1.0;  // scene time between status reports of a device
};

class TrafficGenerator {
public:
    TrafficGenerator(Scene scene, TrafficOptions options);

    // The enable acknowledgements, one per feature that some device uses.
    std::vector<std::string> acknowledgements();
    // The next round's messages.
    std::vector<std::string> next_round();
    // Measurements (AoA, CL AoA and HADM) in one round.
    int measurements_per_round() const;

    const TrafficCounts& counts() const { return counts_; }
    const std::vector<std::uint64_t>& malformed_by_kind() const { return malformed_by_kind_; }
    const Scene& scene() const { return scene_; }
    double scene_time() const { return round_ * options_.round_interval_s; }

private:
    void add_malformed(std::vector<std::string>& out);

    Scene scene_;
    TrafficOptions options_;
    std::mt19937_64 rng_;
    std::uint64_t round_ = 0;
    double next_status_time_ = 0.0;
    TrafficCounts counts_;
    std::vector<std::uint64_t> malformed_by_kind_;
};

}  // namespace webproxy::tools
