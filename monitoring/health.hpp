#pragma once
// The proxy's verdict on itself, made in one place from what the counters
// know: ok, degraded (it does its job, but not all of it) or failing (it
// cannot do its main job), with the reasons. /status, the dashboard's
// header, the service's status line and the webproxy_health gauge all show
// this one verdict.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feature.hpp"

namespace webproxy {

enum class HealthState { ok, degraded, failing };
std::string_view name_of(HealthState state);

// What the verdict is made of.
struct HealthFacts {
    bool backend_connected = false;
    bool backend_ever_connected = false;  // a connection has opened since start
    bool engine_listening = true;         // the port of the engine's answers is bound
    bool engine_silent = false;           // packets go out without answers
    // Per feature, why its last load failed; none when it loaded, or while no load was made.
    std::array<std::optional<std::string>, all_features.size()> load_failures;
    // In the last minute.
    std::int64_t message_errors = 0;
    std::int64_t capture_failures = 0;
    std::int64_t frontends_refused = 0;
    // The capture folder once it is in use: the free bytes of its file
    // system, and the bytes its limit still lets captures take (none without
    // a limit).
    std::optional<std::uint64_t> raw_data_free_bytes;
    std::optional<std::uint64_t> raw_data_room_bytes;
};

struct Health {
    HealthState state = HealthState::ok;
    std::vector<std::string> reasons;  // each that holds, the failing ones first
};

// Without a limit, a capture folder whose file system has less free space
// than this is nearly full.
inline constexpr std::uint64_t low_free_space = std::uint64_t{1} << 30;

Health judge(const HealthFacts& facts);

// The growth of a running total over the last minute, from totals taken now
// and then: at most one kept a second, however often it is asked.
class LastMinuteCount {
public:
    std::int64_t add(std::chrono::steady_clock::time_point now, std::int64_t total);

private:
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_;
};

}  // namespace webproxy
