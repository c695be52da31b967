#pragma once
// The lines of drops and errors as the dashboard and the status document keep
// them: each distinct line once, with how often it came and when it came
// first and last, so that a line repeated for every message cannot push the
// line of the root cause out. Lines that differ only in their numbers ("3
// more dropped", "4 more dropped"; an offset, a count) are one line, shown as
// it came last. Bounded: a new line takes the place of the one seen least
// recently, but the first few lines since start stay for good, the root
// cause being usually among them. Not thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy {

class DistinctLines {
public:
    using Clock = std::chrono::system_clock;

    static constexpr std::size_t capacity = 32;
    static constexpr std::size_t kept_first = 8;
    static constexpr std::size_t max_line_bytes = 1024;  // a longer line is kept cut
    static_assert(kept_first < capacity);

    struct Line {
        std::string text;  // as it came last, cut at max_line_bytes
        std::uint64_t count = 0;
        Clock::time_point first;
        Clock::time_point last;
    };

    void add(std::string_view line, Clock::time_point now);
    // The lines kept, the one seen least recently first.
    std::vector<Line> lines() const;
    // Distinct lines pushed out so far to keep within capacity.
    std::uint64_t left_out() const { return left_out_; }

private:
    struct Kept {
        std::string key;  // the text with each run of digits as '#'
        Line line;
    };
    std::vector<Kept> kept_;  // in the order in which each line first came
    std::uint64_t left_out_ = 0;
};

}  // namespace webproxy
