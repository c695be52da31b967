/*
 * Writes the captures of one save on a detached thread. Captures::save makes the file names on the
 * caller's thread and hands them to CaptureWriters::start; write_files then makes and writes each
 * text there, counting the outcome. One mutex guards the running count and the finishing flag,
 * another the rate limit of the reports.
 */
#include "processing/capture_writers.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "formats/console.hpp"
#include "processing/metrics.hpp"

namespace webproxy {

namespace {

struct NamedFile {
    std::filesystem::path name;
    std::function<CaptureText()> text;
    std::string_view feature;
};

void count(Metrics* metrics, std::string_view feature, bool written) {
    if (!metrics) return;
    if (const Feature* counted = feature_named(feature))
        written ? metrics->capture_written(*counted) : metrics->capture_failed(*counted);
}

void write_files(CaptureWriters& writers, const std::vector<NamedFile>& files, Metrics* metrics) {
    for (const NamedFile& file : files) {
        // Caught per file, so that a failed one does not keep the rest from being written.
        try {
            const CaptureText text = file.text();
            const std::filesystem::path written = write_capture_file(file.name, text.content);
            if (!text.shortfall.empty()) writers.report("Capture file " + written.string() + " " + text.shortfall);
            count(metrics, file.feature, true);
        } catch (const std::exception& e) {
            writers.report("Capture file " + file.name.string() + " not written: " + e.what());
            count(metrics, file.feature, false);
        }
    }
}

}  // namespace

CaptureWriters::CaptureWriters(TextSink report, std::chrono::milliseconds report_interval,
                               std::function<Clock::time_point()> now)
    : report_(std::move(report)), report_interval_(report_interval), now_(std::move(now)) {}

TextSink CaptureWriters::default_report() {
    return [](std::string line) { print_error_line(line); };
}

void CaptureWriters::start(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that covers the increment: a job is either counted before
        // finishing begins or dropped.
        if (finishing_) return;
        // Counted before the thread exists, so that wait_idle cannot see zero while a writer is
        // starting.
        ++running_;
    }
    try {
        std::thread([this, job = std::move(job)] {
            try {
                job();
            } catch (...) {
            }
            finished();
        }).detach();
    } catch (const std::system_error& e) {
        // The thread never ran, so its count is taken back here; otherwise wait_idle would use up
        // its timeout.
        finished();
        report(std::string("Capture writer could not start: ") + e.what());
    }
}

bool CaptureWriters::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::unique_lock<std::mutex> CaptureWriters::finish(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wait_idle(grace);
    return remove_own_partial_files();
}

int CaptureWriters::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void CaptureWriters::finished() {
    std::lock_guard lock(mutex_);
    // Notified under the lock, so that a waiter cannot go on to destroy this object while idle_ is
    // still in use.
    if (--running_ == 0) idle_.notify_all();
}

void CaptureWriters::report(std::string line) {
    std::lock_guard lock(report_mutex_);
    const Clock::time_point now = now_();
    // With an interval of 10 s, lines at 0, 3, 7 and 12 s give two lines out: the first, and the
    // last with "(2 more capture failures ...". Lines left out do not restart the interval.
    if (last_report_ && now - *last_report_ < report_interval_) {
        ++left_out_;
        return;
    }
    if (left_out_ > 0) {
        line += " (" + std::to_string(left_out_) + " more capture failure" + (left_out_ > 1 ? "s" : "") +
                " not shown since the last line)";
        left_out_ = 0;
    }
    last_report_ = now;
    // Called with report_mutex_ held, so the sink must not call report itself.
    report_(std::move(line));
}

void Captures::save(const Value& identifier, std::vector<CaptureFile> files) {
    std::vector<NamedFile> named;
    named.reserve(files.size());
    for (CaptureFile& file : files) {
        try {
            named.push_back(
                {get_csv_file_name_for(folder_, identifier, file.count, file.feature), std::move(file.text), file.feature});
        } catch (const std::exception& e) {
            writers_.report("Capture in " + folder_.path().string() + " not saved: " + e.what());
            count(metrics_, file.feature, false);
            continue;
        }
        if (!swept_) {
            swept_ = true;
            remove_stale_partial_files(folder_.path());
        }
    }
    if (named.empty()) return;
    // The job holds the writers by reference and the metrics by pointer, not this Captures: those
    // two must outlive it.
    writers_.start([&writers = writers_, named = std::move(named), metrics = metrics_] {
        write_files(writers, named, metrics);
    });
}

}  // namespace webproxy
