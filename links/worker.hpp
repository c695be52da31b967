#pragma once
// A background worker: one thread whose body is run(), which runs the
// worker's event loop. Each worker owns its loop, so that nothing outside it
// runs or stops it. Callers can ask whether the body is still running and
// wait, bounded, for its end.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace webproxy {

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    virtual ~Worker() = default;

    // Runs run() on a new thread; call once.
    void start() {
        thread_ = std::thread([this] {
            run();
            std::lock_guard lock(mutex_);
            ended_ = true;
            ended_changed_.notify_all();
        });
    }

    // True once run() has returned, waiting up to timeout for it.
    bool wait_ended(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, timeout, [this] { return ended_; });
    }

    bool alive() { return thread_.joinable() && !wait_ended(std::chrono::milliseconds(0)); }

    // The loop that run() runs, the worker's own: a watchdog posts to it to
    // see that it answers.
    virtual boost::asio::io_context& event_loop() = 0;

protected:
    virtual void run() = 0;

    // Each worker's destructor makes its run() return, then calls this before
    // its own members go.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

}  // namespace webproxy
