#pragma once
// Unbounded thread-safe FIFO of texts. Neither putting nor taking ever waits:
// the taker is an event loop that registers a listener and takes what there
// is, one text or a batch at a time. The listener is called (outside the
// queue's lock) when a put finds the queue empty, since a taker that left
// texts behind comes back for them by itself.
//
// The queue never drops a text, so whoever owns it may ask to hear when it
// grows: when the queued bytes first pass a threshold, at each doubling after
// that, and when they have drained below the threshold again.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace webproxy {

// The growth of a queue's bytes against a threshold and its doublings.
class QueueGrowth {
public:
    enum class Change { none, grew, drained };

    explicit QueueGrowth(std::size_t threshold) : threshold_(threshold), next_mark_(threshold) {}

    Change after(std::size_t bytes) {
        if (bytes > next_mark_) {
            while (bytes > next_mark_) next_mark_ *= 2;
            return Change::grew;
        }
        if (next_mark_ > threshold_ && bytes < threshold_) {
            next_mark_ = threshold_;
            return Change::drained;
        }
        return Change::none;
    }

    std::size_t threshold() const { return threshold_; }

private:
    std::size_t threshold_;
    std::size_t next_mark_;  // the bytes beyond which the next "grew" is told
};

struct QueueLevel {
    std::size_t texts = 0;
    std::size_t bytes = 0;

    bool operator==(const QueueLevel&) const = default;
};

class TextQueue {
public:
    void put(std::string text) {
        Report report;
        bool was_empty = false;
        {
            std::lock_guard lock(mutex_);
            was_empty = items_.empty();
            bytes_ += text.size();
            items_.push_back(std::move(text));
            report = growth_report_locked();
        }
        report.send();
        if (was_empty) call_listener();
    }

    // Moves the oldest texts to the end of into, in order, under one lock:
    // all of them, or as many as make up at least max_bytes.
    void take_batch(std::deque<std::string>& into, std::size_t max_bytes) {
        std::unique_lock lock(mutex_);
        if (into.empty() && bytes_ <= max_bytes) {
            into.swap(items_);
            bytes_ = 0;
        } else {
            for (std::size_t taken = 0; taken < max_bytes && !items_.empty(); items_.pop_front()) {
                taken += items_.front().size();
                bytes_ -= items_.front().size();
                into.push_back(std::move(items_.front()));
            }
        }
        unlock_and_report(lock);
    }

    // The oldest text, if there is one.
    std::optional<std::string> try_take() {
        std::unique_lock lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::string text = std::move(items_.front());
        items_.pop_front();
        bytes_ -= text.size();
        unlock_and_report(lock);
        return text;
    }

    // Texts queued and their bytes, read together.
    QueueLevel size_and_bytes() const {
        std::lock_guard lock(mutex_);
        return {items_.size(), bytes_};
    }

    // At most one listener; it must not block (post to an event loop). Once
    // set_listener has returned, the listener it replaced is not running and
    // will not be called again.
    void set_listener(std::function<void()> listener) {
        std::lock_guard lock(listener_mutex_);
        listener_ = std::move(listener);
    }

    // report is called (outside the lock, on the putting or taking thread)
    // with the queue's level after each change of growth.
    using GrowthReport = std::function<void(QueueGrowth::Change, QueueLevel)>;
    void watch_growth(std::size_t threshold, GrowthReport report) {
        std::lock_guard lock(mutex_);
        growth_.emplace(threshold);
        growth_report_ = std::move(report);
    }

private:
    struct Report {
        QueueGrowth::Change change = QueueGrowth::Change::none;
        QueueLevel level;
        const GrowthReport* to = nullptr;  // set once, lives as long as the queue

        void send() const {
            if (change != QueueGrowth::Change::none) (*to)(change, level);
        }
    };

    Report growth_report_locked() {
        if (!growth_) return {};
        return {growth_->after(bytes_), {items_.size(), bytes_}, &growth_report_};
    }

    // After a take: the growth report goes out once the lock is released.
    void unlock_and_report(std::unique_lock<std::mutex>& lock) {
        const Report report = growth_report_locked();
        lock.unlock();
        report.send();
    }

    // Under a lock of its own, so that the listener is called in place, not
    // copied, and set_listener can tell when no call is running any more.
    void call_listener() {
        std::lock_guard lock(listener_mutex_);
        if (listener_) listener_();
    }

    mutable std::mutex mutex_;
    std::deque<std::string> items_;
    std::size_t bytes_ = 0;  // of the texts in items_
    std::mutex listener_mutex_;
    std::function<void()> listener_;
    std::optional<QueueGrowth> growth_;
    GrowthReport growth_report_;
};

}  // namespace webproxy
