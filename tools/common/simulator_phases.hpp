#pragma once
// The course of one simulator session, apart from any socket: the raw phase
// (the scene's traffic after its enable acknowledgements, or a replay file),
// then, when asked, the plain-twin phase (the same traffic renamed so that
// the proxy relays it), then the summary message, then the close. Each step
// hands out the next texts to send, or the time until which the rate says to
// wait.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/simulator_settings.hpp"
#include "tools/common/simulator_sources.hpp"
#include "tools/common/simulator_summary.hpp"

namespace webproxy::tools {

class SessionPhases {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        enum class Kind { send, wait, close } kind = Kind::send;
        std::vector<std::string> texts;  // send: in this order
        Clock::time_point until;         // wait
    };

    // Starts the raw phase at now. UsageError when the replay file cannot be opened.
    SessionPhases(const SimulatorSettings& settings, Clock::time_point now);

    // What to do once every text handed out so far has been sent.
    Step next(Clock::time_point now);
    // One text of the current phase has gone out.
    void sent(std::size_t bytes);
    // Ends the current phase early: the summary follows, no plain-twin phase.
    void stop() { stop_requested_ = true; }
    bool stop_requested() const { return stop_requested_; }
    // The client is gone: closes the phase that runs, if any.
    void abandon(Clock::time_point now);

    SessionReport report(std::string ended) const;

private:
    bool phase_over(Clock::time_point now) const;
    void start_phase(const char* name, Clock::time_point now);
    // Ends the current phase; true when the plain-twin phase starts in its place.
    bool end_phase(Clock::time_point now);
    TrafficCounts counts() const;

    const SimulatorSettings& settings_;
    std::unique_ptr<SceneSource> raw_source_;
    std::unique_ptr<SceneSource> twin_source_;
    std::unique_ptr<ReplaySource> replay_source_;
    MessageSource* source_ = nullptr;
    std::vector<std::string> acknowledgements_;
    std::vector<Phase> phases_;
    Clock::time_point phase_start_;
    double weight_sent_ = 0;  // measurements or messages handed out in this phase
    bool summary_sent_ = false;
    bool stop_requested_ = false;
};

}  // namespace webproxy::tools
