#include "links/text_queue.hpp"
#include "links/given_back_texts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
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

// The listener wakes a taker that takes everything there is: only a put that
// finds the queue empty calls it, with the text already takeable.
TEST(TextQueue, ListenerRunsWhenAPutFindsTheQueueEmpty) {
    TextQueue queue;
    std::vector<std::size_t> seen;  // the queue's size at each call
    queue.set_listener([&] { seen.push_back(queue.size()); });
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
    EXPECT_EQ(queue.size_and_bytes(), (std::pair<std::size_t, std::size_t>{2, 7}));
    taken.clear();
    queue.take_batch(taken, 1024);
    EXPECT_EQ(taken, (std::deque<std::string>{"d", "eeeeee"}));
    EXPECT_EQ(queue.size_and_bytes(), (std::pair<std::size_t, std::size_t>{0, 0}));
    queue.take_batch(taken, 1024);
    EXPECT_EQ(taken.size(), 2u);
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
    while (queue.size() > 2) queue.take();  // down to 600 (with 500 and 100 left)
    EXPECT_TRUE(told.empty());
    queue.take();  // 100: not below it
    EXPECT_TRUE(told.empty());
    queue.take();
    EXPECT_EQ(told, (std::vector<std::string>{"drained 0 0"}));
    put(150);
    EXPECT_EQ(told, (std::vector<std::string>{"drained 0 0", "grew 1 150"}));
    put(60);
    std::deque<std::string> batch;
    queue.take_batch(batch, 1000);  // 210 -> 0 in one take
    EXPECT_EQ(told.back(), "drained 0 0");
}

// A text given back goes only to a front end that has not been handed a text
// queued after it, earliest first.
TEST(GivenBackTexts, GoOnlyWhereQueueOrderAllowsEarliestFirst) {
    GivenBackTexts texts;
    texts.add({7, "seven"});
    texts.add({3, "three"});
    texts.add({5, "five"});
    EXPECT_EQ(texts.take_after(7), std::nullopt);  // a front end already handed text 7
    const auto next = texts.take_after(4);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->number, 5u);
    EXPECT_EQ(next->text, "five");
    EXPECT_EQ(texts.take_after(0)->text, "three");
    EXPECT_EQ(texts.take_after(0)->text, "seven");
    EXPECT_TRUE(texts.empty());
}

}  // namespace
}  // namespace webproxy
