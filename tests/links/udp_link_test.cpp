// The two UDP workers, each run in this process against a test socket.

#include <gtest/gtest.h>

#include <string>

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
