/*
 * Turns capture requests into files on background threads. Captures::save makes the names on the
 * caller's thread and hands the batch to CaptureWriters::start, whose detached thread runs
 * write_files: make the text, reserve room, write, then settle the account. The running_ count,
 * guarded by mutex_, ties start, finished, wait_idle and finish together, so a process can wait
 * for the writers before it ends.
 */
#include "processing/capture/capture_writers.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/console.hpp"

namespace webproxy {

namespace {

struct NamedFile {
    std::filesystem::path name;
    std::function<CaptureText()> text;
    Feature feature;
};

void write_files(CaptureWriters& writers, const std::vector<NamedFile>& files) {
    for (const NamedFile& file : files) {
        try {
            const CaptureText text = file.text();
            // Needs the finished text for its size, and comes before the write: if writing throws,
            // the destructor of room gives the bytes back.
            CaptureRoom room = writers.room_for(text.content.size());
            const std::filesystem::path written = write_capture_file(file.name, text.content);
            room.published(written);
            if (!text.shortfall.empty()) writers.report("Capture file " + written.string() + " " + text.shortfall);
            writers.count(file.feature, true);
        } catch (const std::exception& e) {
            writers.report("Capture file " + file.name.string() + " not written: " + e.what());
            writers.count(file.feature, false);
        }
    }
}

}  // namespace

CaptureWriters::CaptureWriters(TextSink report, std::chrono::milliseconds report_interval,
                               std::function<Clock::time_point()> now, Events* events, CaptureRetention* retention)
    : events_(events),
      retention_(retention),
      report_(LineSink{std::move(report), events}, report_interval,
              {"more capture failure not shown", "more capture failures not shown"}),
      now_(std::move(now)) {}

void CaptureWriters::start(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_) return;
        // Counted before the thread exists, so wait_idle cannot see zero while a writer is about
        // to start; a failed start takes it back through finished().
        ++running_;
    }
    try {
        std::thread([this, job = std::move(job)] {
            try {
                // An exception leaving a thread's function would terminate the whole process.
                job();
            } catch (...) {
            }
            finished();
        }).detach();
    } catch (const std::system_error& e) {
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
        // Set under the mutex that start() checks it with: a job is either already counted, and
        // waited for, or refused.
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
    // Notified with the mutex held, so a waiting destructor cannot go on to destroy idle_ during
    // the call.
    if (--running_ == 0) idle_.notify_all();
}

void CaptureWriters::report(std::string line) {
    // A separate mutex from mutex_, so a slow sink does not hold up writers starting or finishing.
    std::lock_guard lock(report_mutex_);
    report_(std::move(line), now_());
}

void CaptureWriters::count(Feature feature, bool written) const {
    if (!events_) return;
    written ? events_->capture_written(feature) : events_->capture_failed(feature);
}


void Captures::save(const Value& identifier, std::vector<CaptureFile> files) {
    std::vector<NamedFile> named;
    named.reserve(files.size());
    for (CaptureFile& file : files) {
        try {
            named.push_back(
                {get_csv_file_name_for(folder_, identifier, file.count, name_of(file.feature)), std::move(file.text),
                 file.feature});
        } catch (const std::exception& e) {
            writers_.report("Capture in " + folder_.path().string() + " not saved: " + e.what());
            writers_.count(file.feature, false);
            continue;
        }
        // Reached only once a name was made, which also makes the folder; a failed first file
        // leaves the sweep to a later one.
        if (!swept_) {
            swept_ = true;
            remove_stale_partial_files(folder_.path());
        }
    }
    if (named.empty()) return;
    // Captures the writers, not this, so the job does not depend on this object's lifetime.
    writers_.start([&writers = writers_, named = std::move(named)] { write_files(writers, named); });
}

}  // namespace webproxy
