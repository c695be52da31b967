#pragma once
// Waiting, bounded, for something that another process or thread brings
// about and that gives no event to wait on (a file appearing, a line
// written).

#include <chrono>
#include <thread>

namespace webproxy::test {

// True once done() holds; false when it still does not after timeout. A
// condition that is costly to ask (a browser's page, an HTTP request) is
// asked less often, every interval.
template <class Condition>
bool poll_until(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace webproxy::test
