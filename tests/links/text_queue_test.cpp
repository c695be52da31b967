#include "links/text_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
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
    EXPECT_EQ(queue.try_take(), "a");
    queue.put("c");
    std::vector<std::string> taken;
    while (auto text = queue.try_take()) taken.push_back(*text);
    EXPECT_EQ(taken, (std::vector<std::string>{"b", "", "c"}));
    EXPECT_EQ(queue.try_take(), std::nullopt);
}

// The listener wakes a taker that takes everything there is: only a put that
// finds the queue empty calls it, with the text already takeable.
TEST(TextQueue, ListenerRunsWhenAPutFindsTheQueueEmpty) {
    TextQueue queue;
    std::vector<std::size_t> seen;  // the queue's size at each call
    queue.set_listener([&] { seen.push_back(queue.size_and_bytes().texts); });
    queue.put("one");
    queue.put("two");
    EXPECT_EQ(seen, (std::vector<std::size_t>{1}));
    std::deque<std::string> taken;
    queue.take_batch(taken, 1024);
    queue.put("three");
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1}));
    queue.set_listener(nullptr);
    queue.take_batch(taken, 1024);
    queue.put("four");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(taken, (std::deque<std::string>{"one", "two", "three"}));
}

// A batch takes the oldest texts in order, until it holds at least max_bytes
// (at least one text), after what the taker already holds.
TEST(TextQueue, TakesBatchesInOrderUpToABudget) {
    TextQueue queue;
    for (const char* text : {"aaaa", "bb", "cccc", "d", "eeeeee"}) queue.put(text);
    std::deque<std::string> taken{"held"};
    queue.take_batch(taken, 5);
    EXPECT_EQ(taken, (std::deque<std::string>{"held", "aaaa", "bb"}));
    queue.take_batch(taken, 1);
    EXPECT_EQ(taken.back(), "cccc");
    EXPECT_EQ(queue.size_and_bytes(), (QueueLevel{2, 7}));
    taken.clear();
    queue.take_batch(taken, 1024);
    EXPECT_EQ(taken, (std::deque<std::string>{"d", "eeeeee"}));
    EXPECT_EQ(queue.size_and_bytes(), (QueueLevel{0, 0}));
    queue.take_batch(taken, 1024);
    EXPECT_EQ(taken.size(), 2u);
}

// Several putters and one taker on another thread that, like the front-end
// server, takes only when the listener has told it of a text and then takes
// batches until the queue is empty: nothing lost or doubled, each putter's
// texts in its order, and no put left without a call that brings the taker.
TEST(TextQueue, ConcurrentPuttersLoseNothingAndAlwaysWakeTheTaker) {
    TextQueue queue;
    std::mutex mutex;
    std::condition_variable woken_changed;
    bool woken = false;
    queue.set_listener([&] {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        woken_changed.notify_one();
    });
    constexpr int putters = 4, per_putter = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < putters; ++p)
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < per_putter; ++i) queue.put(std::to_string(p) + ":" + std::to_string(i));
        });
    std::vector<int> next(putters, 0);
    int received = 0, out_of_order = 0;
    bool stuck = false;
    std::deque<std::string> batch;
    while (received < putters * per_putter && !stuck) {
        {
            std::unique_lock lock(mutex);
            stuck = !woken_changed.wait_for(lock, 10s, [&] { return woken; });
            woken = false;
        }
        for (queue.take_batch(batch, 64); !batch.empty(); queue.take_batch(batch, 64)) {
            const std::string text = std::move(batch.front());
            batch.pop_front();
            const int p = text[0] - '0';
            const int i = std::stoi(text.substr(2));
            if (i != next[p]) ++out_of_order;
            next[p] = i + 1;
            ++received;
        }
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(stuck) << "no call after " << received << " texts";
    EXPECT_EQ(received, putters * per_putter);
    EXPECT_EQ(out_of_order, 0);
    queue.set_listener(nullptr);
    EXPECT_EQ(queue.size_and_bytes(), (QueueLevel{0, 0}));
}

// Told when the bytes first pass the threshold, at each doubling after (one
// line however many doublings one change passes), and once back below it.
TEST(TextQueue, TellsWhenItsBytesGrowAndWhenTheyHaveDrained) {
    TextQueue queue;
    std::vector<std::string> told;
    queue.watch_growth(100, [&](QueueGrowth::Change change, QueueLevel level) {
        told.push_back((change == QueueGrowth::Change::grew ? "grew " : "drained ") + std::to_string(level.texts) +
                       " " + std::to_string(level.bytes));
    });
    const auto put = [&](std::size_t size) { queue.put(std::string(size, 'x')); };
    put(60);
    put(40);   // 100: not past it
    put(1);    // 101
    put(99);   // 200: not past the next mark
    put(1);    // 201
    put(500);  // 701: past 400, told once
    put(100);  // 801: past 800
    EXPECT_EQ(told, (std::vector<std::string>{"grew 3 101", "grew 5 201", "grew 6 701", "grew 7 801"}));
    told.clear();
    while (queue.size_and_bytes().texts > 2) queue.try_take();  // down to 600 (with 500 and 100 left)
    EXPECT_TRUE(told.empty());
    queue.try_take();  // 100: not below it
    EXPECT_TRUE(told.empty());
    queue.try_take();
    EXPECT_EQ(told, (std::vector<std::string>{"drained 0 0"}));
    put(150);
    EXPECT_EQ(told, (std::vector<std::string>{"drained 0 0", "grew 1 150"}));
    put(60);
    std::deque<std::string> batch;
    queue.take_batch(batch, 1000);  // 210 -> 0 in one take
    EXPECT_EQ(told.back(), "drained 0 0");
}

}  // namespace
}  // namespace webproxy
