/*
 * Turns the marks left in two atomics by sender and receiver into one report per change. The
 * checking thread alone moves silent_, so it needs no lock.
 */
#include "links/engine_silence.hpp"

namespace webproxy {

namespace {

std::string whole_seconds(EngineSilence::Clock::duration duration) {
    // The cast drops fractions: 2900 ms reads "2 s".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

EngineSilence::Change EngineSilence::check(Clock::time_point now) noexcept {
    // Cleared at every check, even when not silent, so that an old answer cannot end a later
    // silence.
    const bool answered = answered_.exchange(false, std::memory_order_relaxed);
    if (silent_) {
        if (!answered) return Change::none;
        silent_ = false;
        // Runs to this check, not to the answer's arrival: unanswered since 10 s, noticed at 22 s,
        // gives 12 s.
        last_silence_ = now - silent_since_;
        return Change::answers_again;
    }
    const std::int64_t first = first_unanswered_.load(std::memory_order_relaxed);
    if (first == no_packet) return Change::none;
    const Clock::time_point since{Clock::duration(first)};
    if (now - since < threshold_) return Change::none;
    silent_ = true;
    silent_since_ = since;
    return Change::fell_silent;
}

std::string engine_silent_line(EngineSilence::Clock::duration threshold, const std::string& engine_address) {
    return "- WebSocket Proxy Engine Silent : no answer for " + whole_seconds(threshold) + " to the packets sent to " +
           engine_address;
}

std::string engine_answers_again_line(EngineSilence::Clock::duration silence) {
    return "- WebSocket Proxy Engine Answers : answers again after " + whole_seconds(silence) + " without one";
}

}  // namespace webproxy
