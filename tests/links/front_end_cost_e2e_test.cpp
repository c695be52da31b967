// What one front end may cost the proxy, through the real binary: a front end
// that floods pings and never reads, and front ends that start large messages
// and never finish them, each cost little, while a normal front end receives
// every text. And the front-end queue, which drops nothing, says when it grows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_frames.hpp"
#include "tests/support/numbered_texts.hpp"
#include "tests/support/plain_connection.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

// The normal front end receives texts 0 .. count-1, every one, in order.
void expect_every_text(RunningProxy& p, TestFrontEnd& front_end, int count) {
    for (int n = 0; n < count; ++n) p.back_end.send(numbered_text(n, 1000));
    const auto texts = front_end.receive_n(count, 20s);
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) EXPECT_EQ(sequence_of(texts[n]), n);
}

TEST(FrontEndCost, APingFloodFromAFrontEndThatNeverReadsCostsLittle) {
    RunningProxy p;
    TestFrontEnd normal = p.connect_front_end();
    PlainConnection flooder(p.ports.webproxy_port_frnt);
    ASSERT_EQ(flooder.handshake({host_line(p.ports.webproxy_port_frnt)}).status, 101u);
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 2));
    const long before = resident_kib(p.proxy->pid());

    // 300,000 pings of 100 bytes: 32 MB of pongs if all were answered.
    std::string pings;
    const std::string ping = client_frame(0x9, std::string(100, 'p'));
    for (int i = 0; i < 300000; ++i) pings += ping;
    // A slow (sanitizer) build reads the flood slowly: only a long pause
    // means the proxy has stopped reading from the flooder.
    flooder.write_until_stalled(pings, 10s);

    // Until the pongs it does not read pass its backlog limit, the flooder
    // takes its turn of texts like any front end (they wait in its session);
    // on a slow build that can outlast the flood's first second. From then on
    // the normal front end receives every text: a whole round, in order.
    int first = 0;
    bool whole_round = false;
    for (int round = 0; round < 5 && !whole_round; ++round, first += 200) {
        for (int n = first; n < first + 200; ++n) p.back_end.send(numbered_text(n, 1000));
        const auto texts = normal.receive_n(200, 20s);
        for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_LT(sequence_of(texts[i - 1]), sequence_of(texts[i]));
        whole_round = texts.size() == 200 && sequence_of(texts.front()) == first;
        if (!whole_round && !texts.empty()) {
            // What the flooder did not take of this round, the normal one got.
            EXPECT_GE(sequence_of(texts.front()), first);
        }
    }
    EXPECT_TRUE(whole_round) << "the normal front end never received a whole round of texts";
    expect_small_growth(before, resident_kib(p.proxy->pid()));
}

// Front ends start messages far beyond what a front end may send (one frame
// announcing 16 MiB, or fragments that add up) and never finish them. Each is
// closed with 1009 (message too big), keeping nothing of it.
TEST(FrontEndCost, UnfinishedLargeMessagesAreRefusedWithoutBeingKept) {
    RunningProxy p;
    TestFrontEnd normal = p.connect_front_end();
    constexpr std::size_t kSent = 4 << 20;
    const std::string one_frame = client_frame(0x1, std::string(kSent, 'a'), true, std::uint64_t{16} << 20);
    std::string fragments = client_frame(0x1, std::string(32 * 1024, 'b'), false);
    while (fragments.size() < kSent) fragments += client_frame(0x0, std::string(32 * 1024, 'b'), false);
    const std::string close_too_big = "\x88\x02\x03\xF1";  // close frame, code 1009

    std::vector<std::unique_ptr<PlainConnection>> senders;
    for (int i = 0; i < 4; ++i) {
        senders.push_back(std::make_unique<PlainConnection>(p.ports.webproxy_port_frnt));
        ASSERT_EQ(senders.back()->handshake({host_line(p.ports.webproxy_port_frnt)}).status, 101u);
    }
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 5));
    const long before = resident_kib(p.proxy->pid());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i % 2 ? "fragments" : "one frame");
        senders[i]->write_until_stalled(i % 2 ? fragments : one_frame);
        const std::string answer = senders[i]->read_until(
            [&](std::string_view got) { return got.find(close_too_big) != got.npos; }, 5s);
        EXPECT_NE(answer.find(close_too_big), std::string::npos) << "no close with 1009";
    }
    const long after = resident_kib(p.proxy->pid());

    expect_every_text(p, normal, 100);
    expect_small_growth(before, after);
}

// 1 MiB texts with no front end connected: a line once more than 64 MiB
// wait, and another once a front end has taken them below 64 MiB again.
// Texts are put only while no front end takes them, and taken only once all
// are put: a put and a take that interleave near the mark could cross it
// again and rightly say so twice.
TEST(FrontEndCost, TheQueueSaysWhenItPasses64MiBAndWhenItHasDrained) {
    RunningProxy p;
    constexpr std::size_t kSize = 1 << 20;
    constexpr int kTexts = 65;
    for (int n = 0; n < kTexts; ++n) p.back_end.send(numbered_text(n, kSize));
    EXPECT_TRUE(p.proxy->wait_for_line("- WebSocket Proxy Server Queue : 65 texts, " + std::to_string(65 * kSize) +
                                           " bytes wait for front ends (over 64 MiB",
                                       20s, Stream::err))
        << p.proxy->transcript();

    TestFrontEnd front_end = p.connect_front_end();
    EXPECT_EQ(front_end.receive_n(kTexts, 20s).size(), static_cast<std::size_t>(kTexts));
    EXPECT_TRUE(p.proxy->wait_for_line("- WebSocket Proxy Server Queue : 63 texts, " + std::to_string(63 * kSize) +
                                           " bytes wait for front ends (back under 64 MiB)",
                                       5s, Stream::err))
        << p.proxy->transcript();
    // Texts that pass through a queue under the mark say nothing.
    for (int n = kTexts; n < kTexts + 5; ++n) p.back_end.send(numbered_text(n, kSize));
    EXPECT_EQ(front_end.receive_n(5, 20s).size(), 5u);
    EXPECT_EQ(p.proxy->count_lines("- WebSocket Proxy Server Queue : ", Stream::err), 2u);
}

}  // namespace
}  // namespace webproxy::test
