// The two UDP workers, each run in this process against a test socket.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "links/text_queue.hpp"
#include "links/udp_client.hpp"
#include "links/udp_server.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/udp_endpoint.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;
using test::UdpEndpoint;

// Keeps the drops, lines and changes of the engine's silence it is told
// of; the rest it ignores.
class DropsAndLines final : public Events {
public:
    std::size_t drops() const {
        std::lock_guard lock(mutex_);
        return drops_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<bool> silences() const {
        std::lock_guard lock(mutex_);
        return silences_;
    }

    void engine_datagram_dropped(DatagramDrop, std::size_t) override {
        std::lock_guard lock(mutex_);
        ++drops_;
    }
    void line_written(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    void backend_connected(bool) override {}
    void backend_connection_attempt(ConnectionAttempt) override {}
    void backend_bytes_received(std::size_t) override {}
    void message_received(MessageKind) override {}
    void message_error(MessageError) override {}
    void text_relayed(std::string_view) override {}
    void raw_handled(Feature, std::chrono::steady_clock::duration) override {}
    void settings_loaded(Feature, const AoaSettings&) override {}
    void settings_loaded(const HadmSettings&) override {}
    void configuration_loaded(Feature, std::optional<std::string_view>) override {}
    void packet_sent(Feature, const Value&, std::string_view) override {}
    void chunk_dropped(Feature, const Value&) override {}
    void aoa_measurement(const AoaMeasurement&) override {}
    void hadm_outcome(const HadmOutcome&) override {}
    void capture_written(Feature) override {}
    void capture_failed(Feature) override {}
    void raw_data_level(const RawDataLevel&) override {}
    void raw_data_removed(std::size_t) override {}
    void engine_listening(bool) override {}
    void engine_answer(std::string_view) override {}
    void engine_bytes_sent(std::size_t) override {}
    void engine_silent(bool silent) override {
        std::lock_guard lock(mutex_);
        silences_.push_back(silent);
    }
    void frontend_connected(int) override {}
    void frontend_refused(FrontEndRefusal) override {}
    void texts_delivered(std::size_t, std::size_t) override {}

private:
    mutable std::mutex mutex_;
    std::size_t drops_ = 0;
    std::vector<std::string> lines_;
    std::vector<bool> silences_;
};

// The next text queued, waited for a bounded time.
std::optional<std::string> next_text(TextQueue& queue, std::chrono::milliseconds timeout = 2s) {
    std::optional<std::string> text;
    test::poll_until([&] { return (text = queue.try_take()).has_value(); }, timeout);
    return text;
}

TEST(UdpClient, SendsEachQueuedTextAsOneDatagramInOrder) {
    UdpEndpoint engine;
    TextQueue socketOutQueue;
    socketOutQueue.put("queued before start");
    UdpClient client("127.0.0.1", engine.port(), socketOutQueue);
    client.start();
    const std::string multi_byte = "{\"identifier\":\"\xC3\xA9\xE2\x82\xAC\"}";
    socketOutQueue.put(multi_byte);
    socketOutQueue.put("");
    EXPECT_EQ(engine.receive(), "queued before start");
    EXPECT_EQ(engine.receive(), multi_byte);
    EXPECT_EQ(engine.receive(), "");
}

TEST(UdpClient, DropsAPacketTooLargeForOneDatagramAndGoesOn) {
    UdpEndpoint engine;
    TextQueue socketOutQueue;
    UdpClient client("127.0.0.1", engine.port(), socketOutQueue);
    client.start();
    const std::string largest(65507, 'x');
    socketOutQueue.put(std::string(65508, 'y'));
    socketOutQueue.put(largest);
    socketOutQueue.put("after");
    EXPECT_EQ(engine.receive(), largest);
    EXPECT_EQ(engine.receive(), "after");
    EXPECT_TRUE(client.alive());
}

// Every drop is counted; the line is rate-limited (at most one a second), so
// a run of packets the engine cannot take does not flood the console.
TEST(UdpClient, DropsAreCountedAndTheirLineRateLimited) {
    UdpEndpoint engine;
    TextQueue socketOutQueue;
    DropsAndLines events;
    UdpClient client("127.0.0.1", engine.port(), socketOutQueue, &events);
    for (int i = 0; i < 5; ++i) socketOutQueue.put(std::string(65508, 'y'));
    socketOutQueue.put("after");
    client.start();
    EXPECT_EQ(engine.receive(), "after");
    EXPECT_EQ(events.drops(), 5u);
    const std::vector<std::string> lines = events.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "- WebSocket Proxy UDP Client Error : dropped a packet of 65508 bytes: Message too long");
}

TEST(UdpClient, GoesOnWhenNoEngineListens) {
    TextQueue socketOutQueue;
    const unsigned short port = test::free_udp_port();
    UdpClient client("127.0.0.1", port, socketOutQueue);
    client.start();
    socketOutQueue.put("lost");
    socketOutQueue.put("lost too");
    UdpEndpoint engine(port);  // the engine comes up late; the early packets may or may not be gone yet
    socketOutQueue.put("received");
    std::optional<std::string> text;
    while ((text = engine.receive()) && *text != "received") {
    }
    EXPECT_EQ(text, "received");
    EXPECT_TRUE(client.alive());
}

// The two workers as start-up wires them, with a short threshold: the client
// tells of packets sent and checks, the server tells of answers. Packets go
// out with no answer: one line; an answer: one line; packets again with no
// answer: the silence is told anew.
TEST(UdpLink, EngineSilenceAndItsEndAreToldOnceEach) {
    UdpEndpoint engine;
    const unsigned short answers_port = test::free_udp_port();
    TextQueue socketOutQueue;
    TextQueue webserverOutQueue;
    DropsAndLines events;
    EngineSilence silence(200ms);
    UdpServer server("127.0.0.1", answers_port, webserverOutQueue, &events, &silence);
    ASSERT_TRUE(server.bind());
    server.start();
    UdpClient client("127.0.0.1", engine.port(), socketOutQueue, &events, &silence);
    client.start();
    const auto told = [&](std::size_t changes) {
        return test::poll_until(
            [&] {
                socketOutQueue.put("packet");  // packets keep going out
                return engine.receive(20ms).has_value() && events.silences().size() >= changes;
            },
            5s);
    };

    ASSERT_TRUE(told(1));
    engine.send_to(answers_port, "answer");
    EXPECT_EQ(next_text(webserverOutQueue), "answer");
    ASSERT_TRUE(told(2));
    ASSERT_TRUE(told(3));
    EXPECT_EQ(events.silences(), (std::vector<bool>{true, false, true}));
    const std::string silent_line = "- WebSocket Proxy Engine Silent : no answer for 0 s to the packets sent to "
                                    "127.0.0.1:" + std::to_string(engine.port());
    const auto lines = events.lines();
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], silent_line);
    EXPECT_TRUE(lines[1].starts_with("- WebSocket Proxy Engine Answers : answers again after ")) << lines[1];
    EXPECT_EQ(lines[2], silent_line);
}

TEST(UdpServer, PassesDatagramsOnAndDropsInvalidUtf8) {
    TextQueue webserverOutQueue;
    const unsigned short port = test::free_udp_port();
    UdpServer server("127.0.0.1", port, webserverOutQueue);
    server.start();
    UdpEndpoint engine;
    // The server may not be bound yet: send until the first datagram comes through.
    std::optional<std::string> first;
    for (int attempt = 0; attempt < 100 && !first; ++attempt) {
        engine.send_to(port, "ready");
        first = next_text(webserverOutQueue, 20ms);
    }
    ASSERT_EQ(first, "ready");
    // Datagrams from one socket keep their order on the loopback: skip to the marker.
    engine.send_to(port, "marker");
    while (auto text = next_text(webserverOutQueue, 2s))
        if (*text == "marker") break;
    engine.send_to(port, "");
    engine.send_to(port, "\xFF\xFE not text");
    engine.send_to(port, "\xE2\x82\xAC after");
    UdpEndpoint other_sender;
    other_sender.send_to(port, "from another port");
    EXPECT_EQ(next_text(webserverOutQueue, 2s), "");
    EXPECT_EQ(next_text(webserverOutQueue, 2s), "\xE2\x82\xAC after");
    EXPECT_EQ(next_text(webserverOutQueue, 2s), "from another port");
    EXPECT_TRUE(server.alive());
}

TEST(UdpServer, EndsWhenItsPortIsTaken) {
    UdpEndpoint holder;
    TextQueue webserverOutQueue;
    UdpServer server("127.0.0.1", holder.port(), webserverOutQueue);
    server.start();
    EXPECT_TRUE(server.wait_ended(5s));
}

}  // namespace
}  // namespace webproxy
