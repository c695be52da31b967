#pragma once
// An event flag: clear when made, set once, never cleared again.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace webproxy {

class Event {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

    // True once set, waiting up to timeout for it.
    bool wait_for(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace webproxy
