/*
 * Pins down two checks through tables of accepted and refused inputs: whether a host is loopback,
 * and whether an Origin and Host pair may connect. The pair passes only when both halves do, so a
 * good Origin can't make up for a foreign or absent Host.
 */
#include "links/origin_check.hpp"

#include <gtest/gtest.h>

namespace webproxy {
namespace {

TEST(OriginCheck, LoopbackHostsWithOrWithoutPort) {
    for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:1", "[::1]", "[::1]:65535"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    // The whole string must match: a loopback prefix, an empty or six-digit port, trailing text
    // and an IPv6 address without brackets are all refused.
    for (const char* host : {"", "127.0.0.2", "127.0.0.1.evil.example", "localhost.evil.example", "evil.example",
                             "127.0.0.1:", "127.0.0.1:80:80", "127.0.0.1:123456", "127.0.0.1:8o", "[::1]x", "::1"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(OriginCheck, RequestsByOriginAndHost) {
    struct Case {
        std::optional<std::string_view> origin;
        std::optional<std::string_view> host;
        bool allowed;
    };
    // The port counts in a listed origin: 8080 passes below, 8081 doesn't.
    const std::vector<std::string> allowed_origins = {"http://rtls-ui.local:8080"};
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:9000", true},  // a native client
        {"http://127.0.0.1:9000", "127.0.0.1:9000", true},
        {"https://localhost", "localhost:9000", true},
        {"http://[::1]:3000", "[::1]:9000", true},
        {"http://rtls-ui.local:8080", "127.0.0.1:9000", true},
        {"http://rtls-ui.local:8081", "127.0.0.1:9000", false},
        {"http://evil.example", "127.0.0.1:9000", false},
        {"ws://127.0.0.1", "127.0.0.1:9000", false},
        {"http://127.0.0.1/page", "127.0.0.1:9000", false},
        {"null", "127.0.0.1:9000", false},
        {std::nullopt, "evil.example:9000", false},  // DNS rebinding
        {"http://127.0.0.1:9000", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("(none)")) + " / " + std::string(c.host.value_or("(none)")));
        EXPECT_EQ(is_allowed_request(c.origin, c.host, allowed_origins), c.allowed);
    }
    // "null", refused in the table, passes once listed, because it is matched as plain text.
    EXPECT_TRUE(is_allowed_request("null", "127.0.0.1", {"null"}));
}

}  // namespace
}  // namespace webproxy
