#pragma once
// What the monitoring port's two kinds of connection share: the places that
// the server counts, and the time limits of their writes.

#include <chrono>
#include <cstddef>
#include <utility>

namespace webproxy {

// An answer or a snapshot must be written whole within this time.
inline constexpr std::chrono::seconds monitor_write_time_limit{5};

// A place among the connections that a count counts: taken when made, given
// back when destroyed or released, whichever comes first.
class Place {
public:
    explicit Place(std::size_t& count) : count_(&count) { ++count; }
    Place(Place&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() { release(); }

    void release() {
        if (count_) --*std::exchange(count_, nullptr);
    }

private:
    std::size_t* count_;
};

}  // namespace webproxy
