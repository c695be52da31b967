// The running proxy between a test back end, test front ends and a test
// engine socket: what reaches whom, in which order, and what survives a peer
// that goes away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/poll.hpp"
#include "tests/support/running_proxy.hpp"
#include "tests/support/server_frames.hpp"

namespace webproxy::test {
namespace {

constexpr std::string_view server_started = "- WebSocket Proxy Server Started";
constexpr std::string_view client_error = "- WebSocket Proxy Client Raise Error : ";
constexpr std::string_view client_disconnected = "- WebSocket Proxy Client Disconnected";

std::vector<std::string> numbered(std::string_view prefix, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) texts.push_back(std::string(prefix) + std::to_string(i));
    return texts;
}

TEST(Relay, OneFrontEndGetsEveryBackEndMessageWholeAndInOrder) {
    RunningProxy p;
    TestFrontEnd front_end(p.ports.webproxy_port_frnt, 5s, "/any/path?x=1");
    ASSERT_TRUE(p.proxy->wait_for_line(server_started));
    front_end.send("front ends are not listened to");

    const std::string multi_byte = "{\"identifier\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1\"}";
    const std::string long_text(100000, 'L');
    std::vector<std::string> expected = numbered("message ", 0, 200);
    expected.insert(expected.begin() + 50, "");
    expected.insert(expected.begin() + 100, multi_byte);
    expected.insert(expected.begin() + 150, long_text);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i == 20) p.back_end.send_binary("not part of the protocol: skipped");
        if (i % 10 == 3)
            p.back_end.send_fragmented(expected[i], 3);
        else
            p.back_end.send(expected[i]);
    }
    p.back_end.send_fragmented(long_text, 7);
    expected.push_back(long_text);

    EXPECT_EQ(front_end.receive_n(expected.size()), expected);
    EXPECT_EQ(front_end.receive_all(100ms), std::vector<std::string>{});
    EXPECT_EQ(p.proxy->count_lines(client_error), 0u) << p.proxy->transcript();
}

TEST(Relay, TextsQueuedWhileNoFrontEndIsConnectedGoToTheFirstInOrder) {
    RunningProxy p;
    const auto expected = numbered("early ", 0, 10);
    for (const auto& text : expected) p.back_end.send(text);
    ASSERT_TRUE(p.back_end.wait_sent());
    EXPECT_EQ(p.proxy->count_lines(server_started), 0u);

    auto front_end = p.connect_front_end();
    EXPECT_EQ(front_end.receive_n(expected.size()), expected);
    EXPECT_TRUE(p.proxy->wait_for_line(server_started));
    EXPECT_EQ(p.proxy->count_lines(server_started), 1u);
}

TEST(Relay, TwoFrontEndsShareTheTextsEachExactlyOnceAndInOrder) {
    RunningProxy p;
    auto first = p.connect_front_end();
    auto second = p.connect_front_end();
    ASSERT_TRUE(p.proxy->wait_for_lines(server_started, 2));

    constexpr int count = 400;
    for (const auto& text : numbered("", 0, count)) p.back_end.send(text);

    std::vector<int> got[2];
    TestFrontEnd* front_ends[] = {&first, &second};
    poll_until(
        [&] {
            for (int f = 0; f < 2; ++f)
                while (auto text = front_ends[f]->receive(1ms)) got[f].push_back(std::stoi(*text));
            return got[0].size() + got[1].size() >= count;
        },
        10s);

    std::set<int> all;
    for (const auto& texts : got) {
        EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << "a front end got its texts out of order";
        EXPECT_FALSE(texts.empty()) << "idle front ends take texts in turn";
        all.insert(texts.begin(), texts.end());
    }
    EXPECT_EQ(got[0].size() + got[1].size(), std::size_t{count}) << "a text was lost or doubled";
    EXPECT_EQ(all.size(), std::size_t{count});
    EXPECT_TRUE(first.receive_all(100ms).empty());
    EXPECT_TRUE(second.receive_all(100ms).empty());
}

// Whether a front end leaves with a closing handshake or drops its connection,
// the texts that come after it go to the next front end, none lost.
TEST(Relay, AFrontEndThatLeavesLosesNothing) {
    for (const bool abrupt : {false, true}) {
        SCOPED_TRACE(abrupt ? "dropped connection" : "closing handshake");
        RunningProxy p;
        auto leaving = p.connect_front_end();
        for (const auto& text : numbered("before ", 0, 10)) p.back_end.send(text);
        EXPECT_EQ(leaving.receive_n(10), numbered("before ", 0, 10));
        if (abrupt)
            leaving.disconnect();
        else
            leaving.close();
        ASSERT_TRUE(leaving.wait_ended());

        for (const auto& text : numbered("after ", 0, 10)) p.back_end.send(text);
        auto next = p.connect_front_end();
        EXPECT_EQ(next.receive_n(10), numbered("after ", 0, 10));
        EXPECT_TRUE(p.proxy->wait_for_lines(server_started, 2));
    }
}

TEST(Relay, EngineDatagramsReachAFrontEndAsTheSameText) {
    RunningProxy p;
    auto front_end = p.connect_front_end();
    ASSERT_TRUE(p.wait_for_engine_link(front_end));
    const std::string multi_byte = "{\"result\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1\"}";
    p.send_from_engine("");
    p.send_from_engine("\xC3(");  // not UTF-8: reported and dropped
    p.send_from_engine(multi_byte);
    EXPECT_EQ(front_end.receive_n(2), (std::vector<std::string>{"", multi_byte}));
    EXPECT_TRUE(p.proxy->wait_for_line("not valid UTF-8", 5s, Stream::err)) << p.proxy->transcript();
}

// Any local program may send junk to the engine-result port as fast as it
// likes: drops are reported at most once a second, and the next line says how
// many were left out. Datagrams that are text still come through.
TEST(Relay, JunkDatagramsAreReportedAtMostOnceASecond) {
    RunningProxy p;
    auto front_end = p.connect_front_end();
    ASSERT_TRUE(p.wait_for_engine_link(front_end));
    const auto started = std::chrono::steady_clock::now();
    for (int batch = 0; batch < 10; ++batch) {
        // Batches small enough for the socket's receive buffer, so none is lost on the way.
        for (int n = 0; n < 50; ++n) p.send_from_engine("\xff\xfe junk");
        p.send_from_engine("after batch " + std::to_string(batch));
        ASSERT_EQ(front_end.receive(), "after batch " + std::to_string(batch)) << p.proxy->transcript();
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // The texts came through a socket, the lines through a pipe read by
    // another thread: the first line may still be on its way.
    EXPECT_TRUE(p.proxy->wait_for_line("not valid UTF-8", 5s, Stream::err)) << p.proxy->transcript();
    const std::size_t lines = p.proxy->count_lines("not valid UTF-8", Stream::err);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << "500 junk datagrams";

    // A second later the next drop is reported with the count of those left out.
    poll_until(
        [&] {
            if (p.proxy->wait_for_line("more dropped since the last line)", 100ms, Stream::err)) return true;
            p.send_from_engine("\xff");
            return false;
        },
        10s);
    EXPECT_TRUE(p.proxy->wait_for_line("more dropped since the last line)", 0ms, Stream::err)) << p.proxy->transcript();
}

// After the back end has gone the proxy runs on: engine results still flow
// and the lock directory stays. With --exit_on_back_end_loss it ends instead,
// with status 1, after the same lines and a line that says why, so that a
// service manager starts it again.
TEST(Relay, BackEndLeavingEndsTheBackEndLinkOrTheProxy) {
    struct Case {
        const char* name;
        bool abrupt;
        bool exit_on_loss;
    };
    const Case cases[] = {{"closing handshake", false, false},
                          {"reset", true, false},
                          {"closing handshake, --exit_on_back_end_loss", false, true},
                          {"reset, --exit_on_back_end_loss", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProxyOptions options;
        if (c.exit_on_loss) options.extra_arguments = {"--exit_on_back_end_loss"};
        RunningProxy p(options);
        auto front_end = p.connect_front_end();
        p.back_end.send("last words");
        // A reset may discard what is still in flight, so it comes after the text has arrived.
        EXPECT_EQ(front_end.receive(), "last words");
        if (c.abrupt)
            p.back_end.reset();
        else
            p.back_end.close();
        ASSERT_TRUE(p.proxy->wait_for_line(client_disconnected)) << p.proxy->transcript();
        EXPECT_EQ(p.proxy->count_lines(client_error), c.abrupt ? 1u : 0u) << p.proxy->transcript();
        EXPECT_TRUE(p.back_end.wait_ended());

        if (c.exit_on_loss) {
            const auto status = p.proxy->wait_exit(5s);
            ASSERT_TRUE(status.has_value()) << p.proxy->transcript();
            EXPECT_TRUE(status->exited_with(1)) << p.proxy->transcript();
            EXPECT_EQ(p.proxy->lines(Stream::out).back(), client_disconnected);
            EXPECT_EQ(p.proxy->lines(Stream::err),
                      (std::vector<std::string>{"- WebSocket Proxy Client Lost : the back-end connection has ended; "
                                                "exiting with status 1 (--exit_on_back_end_loss)"}));
        } else {
            ASSERT_TRUE(p.wait_for_engine_link(front_end));
            p.send_from_engine("engine result");
            EXPECT_EQ(front_end.receive(), "engine result");
            EXPECT_TRUE(p.proxy->running());
        }
        EXPECT_TRUE(std::filesystem::is_directory(p.lock_dir));
        EXPECT_EQ(p.proxy->count_lines(client_disconnected), 1u);
    }
}

TEST(Relay, InvalidUtf8FromTheBackEndClosesItsConnection) {
    RunningProxy p;
    p.back_end.send("valid");
    p.back_end.send("\xC3\x28 invalid");
    ASSERT_TRUE(p.back_end.wait_ended());
    EXPECT_EQ(p.back_end.client_close_code(), 1007u);  // inconsistent data
    ASSERT_TRUE(p.proxy->wait_for_line(client_disconnected)) << p.proxy->transcript();
    EXPECT_EQ(p.proxy->count_lines(client_error), 1u);

    auto front_end = p.connect_front_end();
    EXPECT_EQ(front_end.receive(), "valid");
    EXPECT_EQ(front_end.receive_all(), std::vector<std::string>{});
}

TEST(Relay, AMessageWhoseHandlingFailsDoesNotStopTheNext) {
    RunningProxy p;
    p.back_end.send("{\"type\": \"RESULT_RAW\", broken");
    p.back_end.send("next");
    auto front_end = p.connect_front_end();
    EXPECT_EQ(front_end.receive(), "next");
    EXPECT_TRUE(p.proxy->wait_for_line(client_error)) << p.proxy->transcript();
    EXPECT_EQ(p.proxy->count_lines(client_disconnected), 0u);
}


// The back-end link reads ahead in large blocks: whatever the boundaries at
// which the back end's bytes arrive (inside a frame header, inside a UTF-8
// character, several frames at once, a frame larger than one block), every
// message reaches the front end whole and in order, and a ping in between is
// answered without upsetting the stream.
struct Arrival {
    const char* name;
    std::size_t head_piece;  // bytes per socket write over the first 6,000 bytes
    std::size_t rest_piece;  // and over the rest
};

void PrintTo(const Arrival& arrival, std::ostream* out) { *out << arrival.name; }

class RelayArrival : public ::testing::TestWithParam<Arrival> {};

// One server frame.
std::string frame(unsigned char opcode, bool final, std::string_view payload) {
    return test::server_frame(static_cast<unsigned char>((final ? 0x80 : 0x00) | opcode), payload);
}

std::string patterned(std::size_t size, int seed) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return text;
}

TEST_P(RelayArrival, MessagesCutAnywhereArriveWholeAndInOrder) {
    std::string accents;
    for (int i = 0; i < 700; ++i) accents += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1";  // 2-, 3- and 4-byte characters
    const std::vector<std::string> messages = {
        "", "short", accents, patterned(600000, 2), patterned(70000, 3), "after the ping", "last"};
    std::string bytes;
    for (std::size_t i = 0; i < 3; ++i) bytes += frame(0x1, true, messages[i]);
    // The largest in three fragments, the middle one larger than a read-ahead block.
    const std::string_view large = messages[3];
    bytes += frame(0x1, false, large.substr(0, 10));
    bytes += frame(0x0, false, large.substr(10, 300000));
    bytes += frame(0x0, true, large.substr(300010));
    bytes += frame(0x1, true, messages[4]);
    bytes += frame(0x9, true, "are you there");
    for (std::size_t i = 5; i < messages.size(); ++i) bytes += frame(0x1, true, messages[i]);

    RunningProxy p;
    auto front_end = p.connect_front_end();
    const std::size_t head = std::min<std::size_t>(6000, bytes.size());
    p.back_end.send_raw(bytes.substr(0, head), GetParam().head_piece);
    p.back_end.send_raw(bytes.substr(head), GetParam().rest_piece);

    const auto received = front_end.receive_n(messages.size());
    ASSERT_EQ(received.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(received[i] == messages[i]) << "message " << i;
    EXPECT_EQ(p.proxy->count_lines(client_error), 0u) << p.proxy->transcript();
    EXPECT_EQ(p.proxy->count_lines(client_disconnected), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pieces, RelayArrival,
                         ::testing::Values(Arrival{"three_bytes_then_4096", 3, 4096},
                                           Arrival{"pieces_of_1000", 1000, 1000},
                                           Arrival{"pieces_of_70001", 70001, 70001},
                                           Arrival{"one_write", SIZE_MAX, SIZE_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webproxy::test
