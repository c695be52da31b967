#pragma once
// The background threads that write capture files. Kept track of so that an
// interrupted process can wait (bounded) for captures in progress to finish.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "formats/console.hpp"

namespace webproxy {

class CaptureWriters {
public:
    CaptureWriters() = default;
    CaptureWriters(const CaptureWriters&) = delete;
    CaptureWriters& operator=(const CaptureWriters&) = delete;
    // Writers hold a reference to this object until they finish.
    ~CaptureWriters() { wait_idle(std::chrono::seconds(60)); }

    // Runs job on a detached thread; exceptions are the job's own to report.
    // A thread that cannot be started costs that one capture only (reported
    // on standard error): the caller goes on as if the writer ran.
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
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
            finished();
            print_error_line(std::string("capture writer could not start: ") + e.what());
        }
    }

    // True when no writer is running any more within the timeout.
    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
    }

    int running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    void finished() {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace webproxy
