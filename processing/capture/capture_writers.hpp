#pragma once
// The one path of every capture file: its name is made on the caller's
// thread, its text made and its file written on a background capture writer.
// A capture that fails, for whatever reason (folder, name, file, disk), costs
// that capture alone: the caller goes on as after a capture that worked, and
// the failure is one line on the error sink naming the file or folder.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/events.hpp"
#include "core/feature.hpp"
#include "core/outputs.hpp"
#include "formats/json_value.hpp"
#include "processing/capture/capture_files.hpp"
#include "processing/capture/capture_retention.hpp"

namespace webproxy {

// The text of a capture file. shortfall says, when it is not empty, why the
// text holds less than it should; it is reported after the file's name.
struct CaptureText {
    std::string content;
    std::string shortfall;
};

// One capture file to save: the parts of its name and how to make its text.
struct CaptureFile {
    Feature feature;           // its word is in the name
    Value count;               // sample count of the name, as received
    std::function<CaptureText()> text;
};

// The background threads that write capture files, and the error line of
// each failed capture. Kept track of so that an interrupted process can wait
// (bounded) for captures in progress to finish. Tells the watcher, if any, of
// every capture written or failed.
class CaptureWriters {
public:
    using Clock = std::chrono::steady_clock;

    // report receives the failure lines, at most one per report_interval (a
    // folder that stays unusable must not flood the console); a line that
    // follows lines left out says how many. They are kept for the watcher too.
    // retention: told of every capture file published (null: none).
    explicit CaptureWriters(TextSink report = write_error_line,
                            std::chrono::milliseconds report_interval = std::chrono::seconds(10),
                            std::function<Clock::time_point()> now = Clock::now, Events* events = nullptr,
                            CaptureRetention* retention = nullptr);
    // Failure lines on standard error.
    explicit CaptureWriters(Events* events, CaptureRetention* retention = nullptr)
        : CaptureWriters(write_error_line, std::chrono::seconds(10), Clock::now, events, retention) {}
    CaptureWriters(const CaptureWriters&) = delete;
    CaptureWriters& operator=(const CaptureWriters&) = delete;
    // Writers hold a reference to this object until they finish.
    ~CaptureWriters() { wait_idle(std::chrono::seconds(60)); }

    // Runs job on a detached thread; exceptions are the job's own to report.
    // A thread that cannot be started costs that one capture only (reported):
    // the caller goes on as if the writer ran. Once finish() has been called,
    // nothing is started any more.
    void start(std::function<void()> job);

    // For the end of the process: starts no writer from now on, waits up to
    // grace for the writers under way, then removes the partial files of any
    // still writing. The returned lock keeps them from making new ones: hold
    // it until the process has ended.
    [[nodiscard]] std::unique_lock<std::mutex> finish(std::chrono::milliseconds grace);

    // True when no writer is running any more within the timeout.
    bool wait_idle(std::chrono::milliseconds timeout);
    int running() const;

    // One failure line, rate-limited. Any thread.
    void report(std::string line);
    // Counts a capture written or failed. Any thread.
    void count(Feature feature, bool written) const;
    // Room in the capture folder for a capture file of the given size. Any thread.
    CaptureRoom room_for(std::size_t bytes) const { return CaptureRoom(retention_, bytes); }

private:
    void finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool finishing_ = false;

    Events* const events_;
    CaptureRetention* const retention_;
    std::mutex report_mutex_;
    ErrorReport report_;
    std::function<Clock::time_point()> now_;
};

// Captures saved into one capture folder through the writers. Used by one
// thread.
class Captures {
public:
    Captures(CaptureFolder folder, CaptureWriters& writers) : folder_(std::move(folder)), writers_(writers) {}

    // Makes the names of the files of identifier now, then writes the files,
    // in the given order, on one capture writer. Never throws. The first
    // time the folder is used, hidden partial files that processes no longer
    // running left behind are removed from it.
    void save(const Value& identifier, std::vector<CaptureFile> files);

    const CaptureFolder& folder() const { return folder_; }

private:
    CaptureFolder folder_;
    CaptureWriters& writers_;
    bool swept_ = false;
};

}  // namespace webproxy
