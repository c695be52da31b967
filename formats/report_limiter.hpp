#pragma once
// Keeps a repeated standard-error report from flooding the console: at most
// one line per interval, each telling how many were left out before it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace webproxy {

class ReportLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReportLimiter(Clock::duration interval) : interval_(interval) {}

    // Whether a line may be written now; if so, how many were left out since
    // the last line written.
    std::optional<std::size_t> allow(Clock::time_point now = Clock::now()) {
        if (written_ && now - last_ < interval_) {
            ++left_out_;
            return std::nullopt;
        }
        written_ = true;
        last_ = now;
        const std::size_t left_out = left_out_;
        left_out_ = 0;
        return left_out;
    }

    // " (N more since the last line)" for a line that follows left-out ones.
    static std::string left_out_note(std::size_t left_out, const std::string& what = "more") {
        return left_out == 0 ? std::string() : " (" + std::to_string(left_out) + " " + what + " since the last line)";
    }

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool written_ = false;
    std::size_t left_out_ = 0;
};

}  // namespace webproxy
