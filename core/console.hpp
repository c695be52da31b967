#pragma once
// The console: the one place the proxy's lines go out, and the one way a
// report of a drop or an error is made.
//
// print_line and print_error_line write a line whole, with its line end, in
// one write to the file descriptor, so lines from several threads never mix
// and nothing waits in a buffer when output goes to a pipe.
//
// A report goes through a LineSink: written (standard output or standard
// error, or a test's sink) and, when the proxy is watched, told to the
// watcher, which keeps it for the dashboard's latest lines. A report that may
// come often (a flood of junk datagrams, a folder that stays unusable) goes
// through an ErrorReport: a LineSink behind a ReportLimiter, which lets at
// most one line an interval through, the next one telling how many were left
// out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/events.hpp"

namespace webproxy {

void print_line(std::string_view line);        // standard output
void print_error_line(std::string_view line);  // standard error

// Takes one text (a line without its line end, a message, a packet) per call.
using TextSink = std::function<void(std::string)>;

inline void write_error_line(std::string line) { print_error_line(line); }
inline void write_console_line(std::string line) { print_line(line); }

// One line, written and told.
struct LineSink {
    TextSink write = write_error_line;
    Events* events = nullptr;

    void operator()(std::string line) const {
        if (events) events->line_written(line);
        write(std::move(line));
    }
};

// At most one line per interval, each telling how many were left out before
// it. Used alone where the line is costly to make or its wording differs
// (ErrorReport otherwise).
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

// A rate-limited report of one kind, through its own sink. Not thread-safe:
// a report made on several threads is guarded by its owner.
class ErrorReport {
public:
    using Clock = ReportLimiter::Clock;

    // The words of the note after the count of lines left out: " (3 more
    // dropped since the last line)" for {"more dropped"}; one may say it
    // differently of a single line.
    struct LeftOut {
        LeftOut(const char* many) : one(many), many(many) {}
        LeftOut(std::string one, std::string many) : one(std::move(one)), many(std::move(many)) {}
        std::string one;
        std::string many;
    };

    ErrorReport(LineSink sink, Clock::duration interval, LeftOut left_out = "more")
        : sink_(std::move(sink)), limiter_(interval), left_out_(std::move(left_out)) {}

    // The one call: writes and tells the line, with the note of the lines
    // left out before it, unless a line went out within the interval. True
    // when it went out.
    bool operator()(std::string line, Clock::time_point now = Clock::now()) {
        const auto left_out = limiter_.allow(now);
        if (!left_out) return false;
        sink_(std::move(line) + ReportLimiter::left_out_note(*left_out, *left_out == 1 ? left_out_.one : left_out_.many));
        return true;
    }

private:
    LineSink sink_;
    ReportLimiter limiter_;
    LeftOut left_out_;
};

}  // namespace webproxy
