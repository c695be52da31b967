#pragma once
// Whether the raw-calculation engine has stopped answering: packets have gone
// out for a while (the threshold) and no answer has come since the first of
// them. The sender and the receiver only note what they do, at the cost of
// a relaxed load (and rarely a store) each; one thread checks now and then
// and learns of each change once: the engine falls silent, or answers again.
// Times are given by the callers, so the rule can be tried at any pace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace webproxy {

class EngineSilence {
public:
    using Clock = std::chrono::steady_clock;
    enum class Change { none, fell_silent, answers_again };

    explicit EngineSilence(Clock::duration threshold) : threshold_(threshold) {}
    EngineSilence(const EngineSilence&) = delete;
    EngineSilence& operator=(const EngineSilence&) = delete;

    // Packets have just gone out (the sender's thread).
    void packets_sent(Clock::time_point now) noexcept {
        std::int64_t none = no_packet;
        if (first_unanswered_.load(std::memory_order_relaxed) == none)
            first_unanswered_.compare_exchange_strong(none, ticks(now), std::memory_order_relaxed);
    }
    // An answer has come (the receiver's thread).
    void answer_received() noexcept {
        if (first_unanswered_.load(std::memory_order_relaxed) != no_packet)
            first_unanswered_.store(no_packet, std::memory_order_relaxed);
        if (!answered_.load(std::memory_order_relaxed)) answered_.store(true, std::memory_order_relaxed);
    }

    // What has changed since the last check (one thread only): silence once
    // a packet has waited threshold for an answer; answers again at the first
    // answer after that.
    Change check(Clock::time_point now) noexcept;

    bool silent() const noexcept { return silent_; }
    Clock::duration threshold() const noexcept { return threshold_; }
    // How long the silence that has just ended lasted, counted from the first
    // packet left unanswered (valid after answers_again).
    Clock::duration last_silence() const noexcept { return last_silence_; }

private:
    static constexpr std::int64_t no_packet = INT64_MIN;
    static std::int64_t ticks(Clock::time_point time) noexcept { return time.time_since_epoch().count(); }

    const Clock::duration threshold_;
    std::atomic<std::int64_t> first_unanswered_{no_packet};  // the first packet sent since the last answer
    std::atomic<bool> answered_{false};                      // an answer since the last check
    // The checking thread's.
    bool silent_ = false;
    Clock::time_point silent_since_{};
    Clock::duration last_silence_{};
};

// The console lines of the two changes.
std::string engine_silent_line(EngineSilence::Clock::duration threshold, const std::string& engine_address);
std::string engine_answers_again_line(EngineSilence::Clock::duration silence);

}  // namespace webproxy
