// The capture writers' threads: waiting for those under way.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "processing/capture/capture_writers.hpp"

namespace webproxy::test {
namespace {

// Holds one writer on a shared future while another throws, so a 50 ms wait must time out; setting
// the promise lets the count fall to zero.
TEST(CaptureWriters, WaitIdleWaitsForRunningWritersOnly) {
    CaptureWriters writers;
    EXPECT_TRUE(writers.wait_idle(std::chrono::milliseconds(0)));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    writers.start([released] { released.wait(); });
    writers.start([] { throw std::runtime_error("a failing writer ends alone"); });
    EXPECT_FALSE(writers.wait_idle(std::chrono::milliseconds(50)));
    // The throwing writer may or may not have ended by now, so the exact count is left open.
    EXPECT_GE(writers.running(), 1);
    release.set_value();
    EXPECT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(writers.running(), 0);
}

}  // namespace
}  // namespace webproxy::test
