// Front-end faults, through the real binary: a front end that stops reading,
// front ends that go away at every step of their life, and many thousands of
// connections that come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/numbered_texts.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/raw_front_end.hpp"
#include "tests/support/running_proxy.hpp"
#include "tests/support/server_frames.hpp"

namespace webproxy::test {
namespace {

// Which front end received which numbered text.
class Deliveries {
public:
    void add(const std::string& who, const std::string& text) {
        std::lock_guard lock(mutex_);
        by_receiver_[who].push_back(sequence_of(text));
    }
    void add_all(const std::string& who, const std::vector<std::string>& texts) {
        for (const auto& text : texts) add(who, text);
    }

    // How often each sequence number was received, over all front ends.
    std::map<int, int> counts() const {
        std::lock_guard lock(mutex_);
        std::map<int, int> counts;
        for (const auto& [who, seqs] : by_receiver_)
            for (const int seq : seqs) ++counts[seq];
        return counts;
    }
    std::vector<int> of(const std::string& who) const {
        std::lock_guard lock(mutex_);
        const auto it = by_receiver_.find(who);
        return it == by_receiver_.end() ? std::vector<int>{} : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<int>> by_receiver_;
};

bool increasing(const std::vector<int>& seqs) {
    for (std::size_t i = 1; i < seqs.size(); ++i)
        if (seqs[i] <= seqs[i - 1]) return false;
    return true;
}

TEST(FaultFrontEnd, AFrontEndThatStopsReadingHoldsUpNoOneAndLosesNothing) {
    RunningProxy p;
    RawFrontEnd stalled(p.ports.webproxy_port_frnt, 4096);
    stalled.handshake();
    TestFrontEnd healthy = p.connect_front_end();
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 2));

    // Far more than the stalled front end's TCP window and the proxy's send buffer take.
    constexpr int kTexts = 512;
    constexpr std::size_t kSize = 32 * 1024;
    for (int n = 0; n < kTexts; ++n) p.back_end.send(numbered_text(n, kSize));

    Deliveries deliveries;
    for (auto text = healthy.receive(20s); text; text = healthy.receive(20s)) {
        deliveries.add("healthy", *text);
        if (sequence_of(*text) == kTexts - 1) break;
    }
    ASSERT_FALSE(deliveries.of("healthy").empty());
    ASSERT_EQ(deliveries.of("healthy").back(), kTexts - 1) << "the relay stalled behind the front end that stopped reading";

    // New front ends are still accepted and served while the stalled one waits.
    TestFrontEnd late = p.connect_front_end();
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 3));
    for (int n = kTexts; n < kTexts + 10; ++n) p.back_end.send(numbered_text(n));
    const auto later_texts_received = [&] {
        int received = 0;
        for (const auto& [seq, count] : deliveries.counts()) received += seq < kTexts ? 0 : count;
        return received;
    };
    poll_until(
        [&] {
            if (auto text = healthy.receive(20ms)) deliveries.add("healthy", *text);
            if (auto text = late.receive(20ms)) deliveries.add("late", *text);
            return later_texts_received() >= 10;
        },
        10s);
    EXPECT_EQ(later_texts_received(), 10);

    // The stalled front end reads at last and gets every text that was handed to it.
    std::thread reader([&] {
        try {
            for (;;) deliveries.add("stalled", stalled.read());
        } catch (const std::exception&) {
        }
    });
    poll_until([&] { return deliveries.counts().size() >= kTexts + 10; }, 20s);
    stalled.shutdown();
    reader.join();

    const auto counts = deliveries.counts();
    EXPECT_EQ(counts.size(), kTexts + 10u) << "texts were lost";
    for (const auto& [seq, count] : counts) EXPECT_EQ(count, 1) << "text " << seq << " was received more than once";
    EXPECT_FALSE(deliveries.of("stalled").empty());
    for (const std::string who : {"healthy", "late", "stalled"})
        EXPECT_TRUE(increasing(deliveries.of(who))) << who << " received texts out of order";
}

// Front end A stops reading and then resets while texts handed to it wait
// unconfirmed; front end B reads all along. The texts A gives back must not
// reach B, which has already received later ones: B's texts stay in queue
// order, and the texts given back wait for a front end that may take them, C.
TEST(FaultFrontEnd, TextsGivenBackKeepEveryFrontEndInQueueOrder) {
    RunningProxy p;
    auto stalled = std::make_unique<RawFrontEnd>(p.ports.webproxy_port_frnt, 4096);
    stalled->handshake();
    TestFrontEnd reader = p.connect_front_end();
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 2));

    // Batches of texts until one goes wholly to B: by then A's connection is
    // full and A holds texts it has not confirmed.
    constexpr std::size_t kSize = 64 * 1024;
    int sent = 0;
    Deliveries deliveries;
    bool a_full = false;
    for (int batch = 0; batch < 40 && !a_full; ++batch) {
        const int first = sent;
        for (int i = 0; i < 50; ++i) p.back_end.send(numbered_text(sent++, kSize));
        std::size_t of_batch = 0;
        for (auto text = reader.receive(1s); text; text = reader.receive(1s)) {
            deliveries.add("B", *text);
            of_batch += sequence_of(*text) >= first;
            if (sequence_of(*text) == sent - 1) break;
        }
        a_full = of_batch == 50;
    }
    ASSERT_TRUE(a_full) << "A's connection never filled up";
    ASSERT_LT(deliveries.of("B").size(), static_cast<std::size_t>(sent)) << "A was handed no text";
    const int kFirst = sent;

    stalled->reset();
    stalled.reset();
    // The texts after A's departure go to B as before.
    constexpr int kAfter = 10;
    for (int n = kFirst; n < kFirst + kAfter; ++n) p.back_end.send(numbered_text(n));
    deliveries.add_all("B", reader.receive_n(kAfter, 10s));
    deliveries.add_all("B", reader.receive_all(500ms));
    EXPECT_TRUE(increasing(deliveries.of("B"))) << "B received texts out of queue order";

    // C takes what A gave back, in order.
    TestFrontEnd late = p.connect_front_end();
    deliveries.add_all("C", late.receive_all(1s));
    const auto of_c = deliveries.of("C");
    ASSERT_FALSE(of_c.empty()) << "the texts A gave back never went out";
    EXPECT_TRUE(increasing(of_c));
    EXPECT_LT(of_c.back(), kFirst) << "C received only texts A had been handed";

    // Each text reached one front end once; the only ones missing are texts
    // that had reached A's system before it reset (so not given back), all
    // queued before the first text given back.
    const auto counts = deliveries.counts();
    for (const auto& [seq, count] : counts) EXPECT_EQ(count, 1) << "text " << seq << " was received twice";
    for (int n = 0; n < kFirst + kAfter; ++n) {
        if (!counts.contains(n)) {
            EXPECT_LT(n, of_c.front()) << "text " << n << " was lost";
        }
    }
}

// A front end with a small receive buffer reads a few texts, stops, and then
// resets its connection while the proxy holds far more for it than that
// buffer takes. It loses at most what its own system had received and it had
// not read: its receive buffer, and the frame header its WebSocket reader had
// read ahead. Every other text reaches another front end, once.
TEST(FaultFrontEnd, ASlowFrontEndThatResetsLosesAtMostWhatItsReceiveBufferHeld) {
    RunningProxy p;
    const pid_t pid = p.proxy->pid();
    const long descriptors = open_descriptors(pid);
    RawFrontEnd slow(p.ports.webproxy_port_frnt, 4096);
    slow.handshake();
    auto reader = std::make_unique<TestFrontEnd>(p.ports.webproxy_port_frnt);
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 2));

    // Far more than the slow front end's connection takes.
    constexpr int kTexts = 16000;
    constexpr std::size_t kSize = 1000;
    for (int n = 0; n < kTexts; ++n) p.back_end.send(numbered_text(n, kSize));
    Deliveries deliveries;
    for (int i = 0; i < 20; ++i) deliveries.add("slow", slow.read());
    // Once the reader has the last text, the proxy has passed over the slow
    // front end for the rest: its connection is full.
    for (auto text = reader->receive(20s); text; text = reader->receive(20s)) {
        deliveries.add("reader", *text);
        if (sequence_of(*text) == kTexts - 1) break;
    }
    ASSERT_EQ(deliveries.of("reader").back(), kTexts - 1);
    reader->close();
    reader.reset();

    const int receive_buffer = slow.receive_buffer_size();
    slow.reset();
    // The proxy has seen both go once their sockets are closed: what the slow
    // one had not confirmed is given back by then.
    ASSERT_TRUE(poll_until([&] { return open_descriptors(pid) <= descriptors; }, 5s));
    TestFrontEnd sweeper = p.connect_front_end();
    p.back_end.send(numbered_text(kTexts));  // queued after every text given back
    for (auto text = sweeper.receive(10s); text; text = sweeper.receive(10s)) {
        deliveries.add("sweeper", *text);
        if (sequence_of(*text) == kTexts) break;
    }
    ASSERT_EQ(deliveries.of("sweeper").back(), kTexts);
    EXPECT_TRUE(increasing(deliveries.of("sweeper")));

    const auto counts = deliveries.counts();
    for (const auto& [seq, count] : counts) EXPECT_EQ(count, 1) << "text " << seq << " was received more than once";
    std::size_t lost = 0;
    std::size_t lost_bytes = 0;
    for (int n = 0; n < kTexts; ++n) {
        if (counts.contains(n)) continue;
        ++lost;
        lost_bytes += text_frame(numbered_text(n, kSize)).size();
    }
    RecordProperty("texts_lost", std::to_string(lost));
    // Beast's WebSocket reader reads ahead at most 1536 bytes.
    EXPECT_LE(lost_bytes, static_cast<std::size_t>(receive_buffer) + 1536)
        << lost << " texts lost, " << lost_bytes << " bytes; the receive buffer holds " << receive_buffer;
}

struct FullSpeedDeparture {
    const char* name;
    std::function<void(RawFrontEnd&)> leave;
};

void PrintTo(const FullSpeedDeparture& departure, std::ostream* out) { *out << departure.name; }

class FaultFrontEndLeaving : public ::testing::TestWithParam<FullSpeedDeparture> {};

// A front end reads a text as soon as it comes and leaves at once, its system
// acknowledging late (as it may, by 40 ms and more): the proxy still holds
// the text unacknowledged when the connection ends. However the front end
// leaves, the text it read is not given to another front end.
TEST_P(FaultFrontEndLeaving, AFrontEndThatReadsAtFullSpeedIsGivenNothingTwice) {
    RunningProxy p;
    const pid_t pid = p.proxy->pid();
    const long descriptors = open_descriptors(pid);
    Deliveries deliveries;
    {
        RawFrontEnd front_end(p.ports.webproxy_port_frnt);
        front_end.handshake();
        ASSERT_TRUE(p.proxy->wait_for_line(kServerStarted));
        front_end.delay_acknowledgements();
        p.back_end.send(numbered_text(0, 8000));  // one write, one segment, read whole
        deliveries.add("leaving", front_end.read());
        GetParam().leave(front_end);
    }
    ASSERT_TRUE(poll_until([&] { return open_descriptors(pid) <= descriptors; }, 5s)) << "the proxy kept the socket";
    TestFrontEnd next = p.connect_front_end();
    p.back_end.send(numbered_text(1));  // after anything given back
    for (auto text = next.receive(); text; text = next.receive()) {
        deliveries.add("next", *text);
        if (sequence_of(*text) == 1) break;
    }
    EXPECT_EQ(deliveries.of("leaving"), std::vector<int>{0});
    EXPECT_EQ(deliveries.of("next"), std::vector<int>{1}) << "a text was given again";
}

INSTANTIATE_TEST_SUITE_P(
    Departures, FaultFrontEndLeaving,
    ::testing::Values(FullSpeedDeparture{"reset", [](RawFrontEnd& f) { f.reset(); }},
                      FullSpeedDeparture{"fin", [](RawFrontEnd& f) { f.close_tcp(); }},
                      FullSpeedDeparture{"closing_handshake", [](RawFrontEnd& f) { f.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for a front end to go away. `handshakes` tells whether it completes
// the opening handshake; `lossy` whether texts handed to it may be lost with it
// (they reached its system, and it drops them unread).
struct Departure {
    const char* name;
    bool handshakes;
    bool lossy;
    std::function<void(RawFrontEnd&, TestBackEnd&, int& next_seq, Deliveries&)> act;
};

const std::vector<Departure>& departures() {
    using F = RawFrontEnd;
    static const std::vector<Departure> all = {
        {"tcp connect, then FIN", false, false, [](F& f, auto&, int&, auto&) { f.close_tcp(); }},
        {"tcp connect, then RST", false, false, [](F& f, auto&, int&, auto&) { f.reset(); }},
        {"half an opening handshake", false, false,
         [](F& f, auto&, int&, auto&) {
             f.write_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
             f.reset();
         }},
        {"a request that is not a handshake", false, false,
         [](F& f, auto&, int&, auto&) {
             f.write_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
             f.close_tcp();
         }},
        {"handshake, then RST", true, false,
         [](F& f, auto&, int&, auto&) {
             f.handshake();
             f.reset();
         }},
        {"handshake, then FIN without a closing handshake", true, false,
         [](F& f, auto&, int&, auto&) {
             f.handshake();
             f.close_tcp();
         }},
        {"handshake, closing handshake", true, false,
         [](F& f, auto&, int&, auto&) {
             f.handshake();
             f.close();
         }},
        {"handshake, sends a text, then RST", true, false,
         [](F& f, auto&, int&, auto&) {
             f.handshake();
             f.send("hello from a front end");
             f.reset();
         }},
        {"handshake, reads one text, then RST", true, false,
         [](F& f, TestBackEnd& b, int& seq, Deliveries& d) {
             f.handshake();
             b.send(numbered_text(seq++));
             d.add("departing", f.read());
             f.reset();
         }},
        {"handshake, RST in the middle of a large text", true, true,
         [](F& f, TestBackEnd& b, int& seq, auto&) {
             f.handshake();
             b.send(numbered_text(seq++, 1 << 20));
             f.read_some();
             f.reset();
         }},
        {"handshake, RST with texts unread", true, true,
         [](F& f, TestBackEnd& b, int& seq, auto&) {
             f.handshake();
             std::size_t bytes = 0;
             for (int i = 0; i < 3; ++i) {
                 bytes += text_frame(numbered_text(seq)).size();
                 b.send(numbered_text(seq++));
             }
             ASSERT_TRUE(poll_until([&] { return f.unread_bytes() >= bytes; })) << "the texts reach the front end";
             f.reset();
         }},
    };
    return all;
}

TEST(FaultFrontEnd, FrontEndsLeavingAtEveryStepLeaveTheProxyServing) {
    RunningProxy p;
    Deliveries deliveries;
    std::set<int> may_be_lost;
    int seq = 0;
    std::size_t handshakes = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& departure : departures()) {
            SCOPED_TRACE(departure.name);
            const int first = seq;
            {
                RawFrontEnd front_end(p.ports.webproxy_port_frnt);
                departure.act(front_end, p.back_end, seq, deliveries);
            }
            if (departure.handshakes) ++handshakes;
            if (departure.lossy) {
                for (int n = first; n < seq; ++n) may_be_lost.insert(n);
                // A text that the proxy could not finish sending is given to the next front end.
                TestFrontEnd sweeper = p.connect_front_end();
                ++handshakes;
                deliveries.add_all("sweeper", sweeper.receive_all(300ms));
                // Leaves with a closing handshake, so the proxy knows it is gone
                // before the next texts come (one dropped unannounced may take one with it).
                sweeper.close();
            }
            ASSERT_TRUE(p.proxy->running()) << p.proxy->transcript();
        }
    }
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, handshakes)) << p.proxy->transcript();

    // Texts that arrive while no front end is connected wait for the next one.
    const int first_waiting = seq;
    for (int n = 0; n < 5; ++n) p.back_end.send(numbered_text(seq++));
    TestFrontEnd last = p.connect_front_end();
    deliveries.add_all("last", last.receive_n(5));
    deliveries.add_all("last", last.receive_all(300ms));
    EXPECT_EQ(deliveries.of("last"), (std::vector<int>{first_waiting, first_waiting + 1, first_waiting + 2,
                                                       first_waiting + 3, first_waiting + 4}));

    const auto counts = deliveries.counts();
    for (int n = 0; n < seq; ++n) {
        const auto it = counts.find(n);
        const int count = it == counts.end() ? 0 : it->second;
        if (may_be_lost.contains(n))
            EXPECT_LE(count, 1) << "text " << n;
        else
            EXPECT_EQ(count, 1) << "text " << n;
    }
    // Refused handshakes print no line; every completed one prints one.
    EXPECT_EQ(p.proxy->count_lines(kServerStarted), handshakes + 1);
}

TEST(FaultFrontEnd, TenThousandConnectionsLeaveNoMemoryOrDescriptorsBehind) {
    RunningProxy p;
    const pid_t pid = p.proxy->pid();
    const auto cycle = [&](int i) {
        RawFrontEnd front_end(p.ports.webproxy_port_frnt);
        front_end.handshake();
        if (i % 2)
            front_end.close();
        else
            front_end.reset();
    };
    const int warm_up = rounds_for_this_build(1000);
    const int rounds = rounds_for_this_build(10000);
    for (int i = 0; i < warm_up; ++i) cycle(i);
    const long rss_before = resident_kib(pid);
    const long fds_before = open_descriptors(pid);
    for (int i = warm_up; i < rounds; ++i) cycle(i);

    // The proxy notices the last departures on its own time.
    long fds_after = open_descriptors(pid);
    poll_until([&] { return (fds_after = open_descriptors(pid)) <= fds_before; }, 5s);
    ASSERT_GT(fds_before, 0);
    EXPECT_LE(fds_after, fds_before) << "descriptors of departed front ends stay open";
    expect_small_growth(rss_before, resident_kib(pid));

    // No departed front end is still waiting to take a text.
    TestFrontEnd last = p.connect_front_end();
    for (int n = 0; n < 5; ++n) p.back_end.send(numbered_text(n));
    const auto texts = last.receive_n(5);
    ASSERT_EQ(texts.size(), 5u) << "texts went to front ends that had left";
    for (int n = 0; n < 5; ++n) EXPECT_EQ(texts[n], numbered_text(n));
}

}  // namespace
}  // namespace webproxy::test
