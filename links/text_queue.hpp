#pragma once
// Unbounded thread-safe FIFO of texts. Putting never waits; taking waits while
// the queue is empty. An event-loop taker registers a listener instead of
// blocking: it is called (outside the lock) after every put.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace webproxy {

class TextQueue {
public:
    void put(std::string text) {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            bytes_ += text.size();
            items_.push_back(std::move(text));
            listener = listener_;
        }
        ready_.notify_one();
        if (listener) listener();
    }

    // Gives a taken text back at the head, ahead of everything queued since.
    void put_back(std::string text) {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            bytes_ += text.size();
            items_.push_front(std::move(text));
            listener = listener_;
        }
        ready_.notify_one();
        if (listener) listener();
    }

    std::string take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        return pop_locked();
    }

    std::optional<std::string> try_take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return pop_locked();
    }

    std::optional<std::string> take_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
        return pop_locked();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Texts queued and their bytes, read together.
    std::pair<std::size_t, std::size_t> size_and_bytes() const {
        std::lock_guard lock(mutex_);
        return {items_.size(), bytes_};
    }

    // At most one listener; it must not block (post to an event loop).
    void set_listener(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

private:
    std::string pop_locked() {
        std::string text = std::move(items_.front());
        items_.pop_front();
        bytes_ -= text.size();
        return text;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> items_;
    std::size_t bytes_ = 0;  // of the texts in items_
    std::function<void()> listener_;
};

}  // namespace webproxy
