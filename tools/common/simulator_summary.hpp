#pragma once
// What one session of the back-end simulator sent, and its two written
// forms: the console line and the summary file's JSON text.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/backend_messages.hpp"

namespace webproxy::tools {

// A stretch of the run with one source: "raw", then "plain_twins" when asked.
// Times are seconds of the monotonic clock; end_s is 0 while the phase runs.
struct Phase {
    std::string name;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    double start_s = 0;
    double end_s = 0;
};

struct SessionReport {
    std::vector<Phase> phases;
    TrafficCounts counts;
    std::vector<std::uint64_t> malformed_by_kind;  // kMalformedKinds entries
    std::string ended;  // "done", "interrupted" or "client gone"
};

// "backend_simulator sent N messages (B bytes) in S s, <ended>: acks ..., replayed R"
std::string summary_line(const SessionReport& report);
std::string summary_json(const SessionReport& report);

}  // namespace webproxy::tools
