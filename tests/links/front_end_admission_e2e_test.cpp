// Who may become a front end, through the real binary: web pages of foreign
// sites and foreign host names are refused before the WebSocket opens, an
// opening handshake must complete in time, and a proxy out of descriptors
// turns waiting connections away instead of leaving them hanging.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/numbered_texts.hpp"
#include "tests/support/plain_connection.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

constexpr std::string_view kRefused = "- WebSocket Proxy Server Refused : ";

struct Visitor {
    const char* name;
    std::vector<std::string> header_lines;  // "{host}" stands for the proxy's own 127.0.0.1:port
    bool accepted;
};

TEST(FrontEndAdmission, OnlyLoopbackPagesAndAllowedOriginsBecomeFrontEnds) {
    RunningProxy p({.extra_arguments = {"--allow_origin", "http://rtls-ui.local:8080", "--allow_origin", "null"}});
    const std::vector<Visitor> visitors = {
        {"a native client, no Origin", {"{host}"}, true},
        {"a page served from 127.0.0.1", {"{host}", "Origin: http://127.0.0.1:5000"}, true},
        {"a page served from localhost", {"{host}", "Origin: http://localhost"}, true},
        {"a page served over https from [::1]", {"{host}", "Origin: https://[::1]:8443"}, true},
        {"Host named localhost", {"Host: localhost:1234"}, true},
        {"an origin allowed by name", {"{host}", "Origin: http://rtls-ui.local:8080"}, true},
        {"the null origin, allowed by name", {"{host}", "Origin: null"}, true},
        {"a page of a foreign site", {"{host}", "Origin: http://evil.example"}, false},
        {"a foreign site under a loopback-looking name", {"{host}", "Origin: http://127.0.0.1.evil.example"}, false},
        {"an allowed origin on another port", {"{host}", "Origin: http://rtls-ui.local:8081"}, false},
        {"a scheme other than http", {"{host}", "Origin: file://127.0.0.1"}, false},
        {"a foreign host name resolving to the loopback address", {"Host: rebinding.example:1234"}, false},
        {"a foreign host name, loopback origin", {"Host: evil.example", "Origin: http://localhost"}, false},
    };
    std::size_t accepted = 0;
    for (const auto& visitor : visitors) {
        SCOPED_TRACE(visitor.name);
        std::vector<std::string> lines = visitor.header_lines;
        for (auto& line : lines)
            if (line == "{host}") line = host_line(p.ports.webproxy_port_frnt);
        PlainConnection connection(p.ports.webproxy_port_frnt);
        const HttpAnswer answer = connection.handshake(lines);
        EXPECT_EQ(answer.status, visitor.accepted ? 101u : 403u);
        // The answer does not tell which library serves it, or its version.
        EXPECT_EQ(answer.server, std::optional<std::string>("webproxy"));
        if (!visitor.accepted) {
            EXPECT_TRUE(connection.wait_closed(5s)) << "a refused connection stays open";
        }
        accepted += visitor.accepted;
        // Refused handshakes print no "Started" line; each accepted one prints one.
        ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, accepted)) << p.proxy->transcript();
    }
    EXPECT_EQ(p.proxy->count_lines(kServerStarted), accepted);
    // Waited for first: the proxy's standard error is read on another thread.
    EXPECT_TRUE(p.proxy->wait_for_line("Origin 'http://evil.example'", 5s, Stream::err)) << p.proxy->transcript();
    EXPECT_GE(p.proxy->count_lines(kRefused, Stream::err), 1u);
    ASSERT_TRUE(p.proxy->running());
}

// A handshake's key must be base64 of 16 bytes; any other is a bad request,
// answered without a line.
TEST(FrontEndAdmission, AKeyThatIsNotSixteenBytesInBase64IsABadRequest) {
    RunningProxy p;
    const struct {
        const char* key;
        unsigned status;
    } keys[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", 101u},  // 16 bytes
        {"abc", 400u},
        {"!!!!!!!!!!!!!!!!!!!!!!==", 400u},  // 24 characters, not base64
        {"dGhlIHNhbXBsZSBub25jZQ", 400u},    // 16 bytes, the padding missing
        {"dGhlIHNhbXBsZSBub25jZXh4", 400u},  // 18 bytes in 24 characters
        {"", 400u},
    };
    for (const auto& [key, status] : keys) {
        SCOPED_TRACE(key);
        PlainConnection connection(p.ports.webproxy_port_frnt);
        const HttpAnswer answer = connection.request(
            "GET / HTTP/1.1\r\n" + host_line(p.ports.webproxy_port_frnt) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_EQ(answer.status, status);
        if (status != 101u) {
            EXPECT_TRUE(connection.wait_closed(5s)) << "a bad request's connection stays open";
        }
    }
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 1)) << p.proxy->transcript();
    EXPECT_EQ(p.proxy->count_lines(kServerStarted), 1u);
    EXPECT_TRUE(p.proxy->lines(Stream::err).empty()) << p.proxy->transcript();
}

// A page that keeps trying must not flood the console: at most one line a
// second, and the next line tells how many were left out.
TEST(FrontEndAdmission, RefusalsAreReportedAtMostOnceASecond) {
    RunningProxy p;
    const auto refuse_one = [&] {
        PlainConnection connection(p.ports.webproxy_port_frnt);
        return connection.handshake({host_line(p.ports.webproxy_port_frnt), "Origin: http://evil.example"}).status;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(refuse_one(), 403u);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(p.proxy->wait_for_line(kRefused, 5s, Stream::err));
    EXPECT_LE(p.proxy->count_lines(kRefused, Stream::err), static_cast<std::size_t>(seconds.count()) + 1)
        << p.proxy->transcript();

    // Once a second has passed, the next refusal is reported with the count of those left out.
    const bool told = poll_until(
        [&] {
            EXPECT_EQ(refuse_one(), 403u);
            return p.proxy->wait_for_line("more refused since the last line", 100ms, Stream::err);
        },
        5s);
    EXPECT_TRUE(told) << p.proxy->transcript();
}

// Connections that never complete their opening handshake are dropped after
// 10 s, whether they send nothing or half a request.
TEST(FrontEndAdmission, AnOpeningHandshakeThatDoesNotCompleteInTimeIsDropped) {
    RunningProxy p;
    PlainConnection silent(p.ports.webproxy_port_frnt);
    PlainConnection half(p.ports.webproxy_port_frnt);
    ASSERT_GT(half.write_until_stalled("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"), 0u);
    EXPECT_TRUE(silent.wait_closed(20s));
    EXPECT_TRUE(half.wait_closed(5s));
    EXPECT_EQ(p.proxy->count_lines(kServerStarted), 0u);
}

TEST(FrontEndAdmission, OutOfDescriptorsWaitingConnectionsAreTurnedAwayAndFrontEndsServed) {
    RunningProxy p;
    TestFrontEnd healthy = p.connect_front_end();
    ASSERT_TRUE(p.proxy->wait_for_lines(kServerStarted, 1));

    DescriptorShortage shortage(p.proxy->pid());
    ASSERT_TRUE(shortage.lowered()) << std::strerror(errno);

    // Connections that say nothing: those that find a descriptor wait for
    // their request, the others must be closed rather than left waiting.
    std::vector<std::unique_ptr<PlainConnection>> visitors;
    EXPECT_TRUE(some_connection_turned_away(p.ports.webproxy_port_frnt, visitors))
        << "connections wait for ever while the proxy is out of descriptors";
    EXPECT_TRUE(p.proxy->wait_for_line("- WebSocket Proxy Server Error : cannot accept a front end", 5s, Stream::err))
        << p.proxy->transcript();

    // The connected front end is served throughout.
    for (int n = 0; n < 5; ++n) p.back_end.send(numbered_text(n));
    const auto texts = healthy.receive_n(5);
    ASSERT_EQ(texts.size(), 5u);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(texts[n], numbered_text(n));
    EXPECT_EQ(p.proxy->count_lines("cannot accept a front end", Stream::err), 1u) << "at most one line a minute";

    // With descriptors again, front ends are accepted as before.
    shortage.end();
    visitors.clear();
    TestFrontEnd later = p.connect_front_end();
    EXPECT_TRUE(p.proxy->wait_for_lines(kServerStarted, 2)) << p.proxy->transcript();
}

}  // namespace
}  // namespace webproxy::test
