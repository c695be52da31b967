#pragma once
// Where the lines of drops and errors go: written (the console, or a test's
// sink) and, when the proxy is watched, kept for the dashboard's latest
// lines. A report that may come often (a flood of junk datagrams, a folder
// that stays unusable) goes through an ErrorReport, which lets at most one
// line an interval through, the next one telling how many were left out.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "formats/console.hpp"
#include "formats/report_limiter.hpp"
#include "processing/events.hpp"
#include "processing/text_sink.hpp"

namespace webproxy {

inline void write_error_line(std::string line) { print_error_line(line); }
inline void write_console_line(std::string line) { print_line(line); }

// One line, written and kept.
struct LineSink {
    TextSink write = write_error_line;
    Events* events = nullptr;

    void operator()(std::string line) const {
        if (events) events->line_written(line);
        write(std::move(line));
    }
};

// The console lines and the error lines of the processing's outputs.
inline LineSink console_lines(const Outputs& outputs) { return {outputs.console, outputs.events}; }
inline LineSink error_lines(const Outputs& outputs) { return {outputs.errors, outputs.events}; }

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

    // The one call: writes and keeps the line, with the note of the lines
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
