/*
 * Turns a set of facts into one verdict with its reasons, and measures how much a running total
 * grew over the last minute. judge() keeps no state: it sorts what is wrong into a failing and a
 * degraded list, and the worse list that has entries sets the verdict. LastMinuteCount does keep
 * state between calls, and needs times that do not go back.
 */
#include "monitoring/health.hpp"


namespace webproxy {

namespace {

using namespace std::chrono_literals;

// A load failure's text is the file's path, the member and the reason:
// shown whole up to this many characters.
constexpr std::size_t failure_shown = 200;

std::string counted(std::int64_t count, std::string_view one, std::string_view many, std::string_view what) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many) + " " + std::string(what);
}

// The text whole, or its first bytes up to a character's start and "...".
std::string shortened(const std::string& text, std::size_t bytes) {
    // Past this check text[bytes] exists, so the loop can look at the byte after the cut and step
    // back while it is a UTF-8 continuation byte (10xxxxxx).
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes) + "...";
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string_view name_of(HealthState state) {
    switch (state) {
    case HealthState::ok: return "ok";
    case HealthState::degraded: return "degraded";
    case HealthState::failing: return "failing";
    }
    return "";
}

Health judge(const HealthFacts& facts) {
    std::vector<std::string> failing;
    std::vector<std::string> degraded;
    if (!facts.backend_connected)
        failing.push_back(facts.backend_ever_connected ? "back end gone: its connection ended and is not reopened"
                                                       : "back end not connected");
    if (!facts.engine_listening) failing.push_back("engine answers cannot arrive: their port is not bound");
    if (facts.engine_silent) degraded.push_back("engine silent: packets sent for 30 s or more without an answer");
    for (const Feature feature : all_features)
        if (const auto& failure = facts.load_failures[index_of(feature)])
            degraded.push_back(std::string(name_of(feature)) + " settings not loaded: " + shortened(*failure, failure_shown));
    if (facts.message_errors > 0)
        degraded.push_back(counted(facts.message_errors, "message error", "message errors", "in the last minute"));
    if (facts.capture_failures > 0)
        degraded.push_back(counted(facts.capture_failures, "capture", "captures", "not saved in the last minute"));
    if (facts.frontends_refused > 0)
        degraded.push_back(counted(facts.frontends_refused, "front end", "front ends", "refused in the last minute"));
    if (const auto free = facts.raw_data_free_bytes) {
        // With a limit, free space is held against what captures may still take, so 500 MiB free
        // with 300 MiB of room is no complaint; without one, low_free_space is the bar.
        const auto room = facts.raw_data_room_bytes;
        if (room && *free < *room)
            degraded.push_back("capture folder's file system nearly full: " + mebibytes(*free) +
                               " free, less than the limit still lets captures take (" + mebibytes(*room) + ")");
        else if (!room && *free < low_free_space)
            degraded.push_back("capture folder's file system nearly full: " + mebibytes(*free) + " free, no limit set");
    }

    Health health;
    // One failing reason outweighs the degraded ones, however many. The state is set before
    // failing is moved from.
    health.state = !failing.empty() ? HealthState::failing : !degraded.empty() ? HealthState::degraded : HealthState::ok;
    health.reasons = std::move(failing);
    health.reasons.insert(health.reasons.end(), degraded.begin(), degraded.end());
    return health;
}

std::int64_t LastMinuteCount::add(std::chrono::steady_clock::time_point now, std::int64_t total) {
    // The first call stores its own total and so returns 0.
    if (samples_.empty() || now - samples_.back().first >= 1s) samples_.emplace_back(now, total);
    // Keep the newest sample at least a minute old as the base.
    while (samples_.size() > 1 && samples_[1].first <= now - 1min) samples_.pop_front();
    // With totals of 10 at 0 s, 14 at 30 s and 20 at 65 s, the base is still the one at 0 s and
    // the result 10; at 90 s the sample of 30 s is a minute old and takes over.
    return total - samples_.front().second;
}

}  // namespace webproxy
