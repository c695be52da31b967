#include "links/text_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace webproxy {
namespace {

using namespace std::chrono_literals;

TEST(TextQueue, KeepsOrder) {
    TextQueue queue;
    queue.put("a");
    queue.put("b");
    queue.put("");
    EXPECT_EQ(queue.take(), "a");
    queue.put("c");
    std::vector<std::string> taken;
    while (auto text = queue.try_take()) taken.push_back(*text);
    EXPECT_EQ(taken, (std::vector<std::string>{"b", "", "c"}));
    EXPECT_EQ(queue.take_for(10ms), std::nullopt);
}

TEST(TextQueue, TakeWaitsForAPutFromAnotherThread) {
    TextQueue queue;
    std::thread putter([&] {
        std::this_thread::sleep_for(20ms);  // let the taker block first
        queue.put("late");
    });
    EXPECT_EQ(queue.take(), "late");
    putter.join();
}

TEST(TextQueue, ListenerRunsAfterEachPutWithTheTextTakeable) {
    TextQueue queue;
    std::vector<std::string> seen;
    queue.set_listener([&] {
        if (auto text = queue.try_take()) seen.push_back(*text);
    });
    queue.put("one");
    queue.put("two");
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    queue.set_listener(nullptr);
    queue.put("three");
    EXPECT_EQ(queue.size(), 1u);
}

// Several putters and one taker: nothing lost or doubled, each putter's texts in its order.
TEST(TextQueue, ConcurrentPuttersLoseNothing) {
    TextQueue queue;
    constexpr int putters = 4, per_putter = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < putters; ++p)
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < per_putter; ++i) queue.put(std::to_string(p) + ":" + std::to_string(i));
        });
    std::vector<int> next(putters, 0);
    for (int n = 0; n < putters * per_putter; ++n) {
        const std::string text = queue.take();
        const int p = text[0] - '0';
        ASSERT_EQ(text, std::to_string(p) + ":" + std::to_string(next[p]));
        ++next[p];
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace webproxy
