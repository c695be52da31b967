/*
 * Runs the origin policy on real HTTP header fields, where a header can be absent, empty or
 * repeated, and checks how header values are made printable. Each table row is turned into a set
 * of fields, and the policy answers with a refusal text or with nothing when it accepts.
 */
#include "links/origin_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace webproxy {
namespace {

namespace http = boost::beast::http;

struct Headers {
    // One field is inserted per entry, so {} means no such header while {""} means one that is
    // present but empty; the first can be accepted, the second is refused.
    std::vector<std::string> origins;
    std::vector<std::string> hosts;
    bool accepted;
};

TEST(OriginPolicy, AcceptsNativeClientsAndLoopbackPagesOnly) {
    const OriginPolicy policy({"http://rtls-ui.local:8080"});
    const Headers cases[] = {
        {{}, {"127.0.0.1:9000"}, true},
        {{}, {}, true},  // a missing Host is the handshake's own concern
        {{"http://127.0.0.1"}, {"127.0.0.1"}, true},
        {{"HTTP://LOCALHOST:3000"}, {"LocalHost:9000"}, true},
        {{"https://[::1]:443"}, {"[::1]:9000"}, true},
        {{"http://rtls-ui.local:8080"}, {"127.0.0.1:9000"}, true},
        {{"http://rtls-ui.local:8080/"}, {"127.0.0.1:9000"}, false},
        {{"http://RTLS-UI.local:8080"}, {"127.0.0.1:9000"}, false},  // allowed origins match exactly
        {{"null"}, {"127.0.0.1:9000"}, false},
        {{"http://evil.example"}, {"127.0.0.1:9000"}, false},
        {{"http://127.0.0.1.evil.example"}, {"127.0.0.1:9000"}, false},
        {{"http://localhost@evil.example"}, {"127.0.0.1:9000"}, false},
        {{"http://127.0.0.1:"}, {"127.0.0.1:9000"}, false},
        {{"http://127.0.0.1:80x"}, {"127.0.0.1:9000"}, false},
        {{"http://127.0.0.1/path"}, {"127.0.0.1:9000"}, false},
        {{"ws://127.0.0.1"}, {"127.0.0.1:9000"}, false},
        {{"http://127.0.0.2"}, {"127.0.0.1:9000"}, false},
        {{""}, {"127.0.0.1:9000"}, false},
        {{"http://localhost", "http://evil.example"}, {"127.0.0.1:9000"}, false},
        {{}, {"rebinding.example:9000"}, false},
        {{}, {"127.0.0.1.nip.example"}, false},
        {{}, {"localhost.:9000"}, false},
        {{}, {""}, false},
        {{}, {"127.0.0.1:9000", "evil.example"}, false},
    };
    for (const auto& c : cases) {
        http::fields headers;
        // insert keeps earlier fields of the same name, whereas set would replace them and the
        // rows with two values would no longer test repeated headers.
        for (const auto& origin : c.origins) headers.insert(http::field::origin, origin);
        for (const auto& host : c.hosts) headers.insert(http::field::host, host);
        SCOPED_TRACE(testing::PrintToString(c.origins) + " " + testing::PrintToString(c.hosts));
        const auto refusal = policy.refusal(headers);
        // If a row that should pass is refused, the refusal text appears in the failure message.
        EXPECT_EQ(refusal.has_value(), !c.accepted) << refusal.value_or("");
    }
    http::fields null_origin;
    null_origin.insert(http::field::origin, "null");
    // No Host is set here, so acceptance rests on the listed "null" alone.
    EXPECT_EQ(OriginPolicy({"null"}).refusal(null_origin), std::nullopt);
}

TEST(OriginPolicy, HeaderValuesArePrintedSafely) {
    EXPECT_EQ(printable_header("http://a.example"), "http://a.example");
    // Replacement works per byte: the escape byte becomes one question mark, and the two-byte
    // character at the end becomes two.
    EXPECT_EQ(printable_header("a\x1b[2Jb\xC3\xA9"), "a?[2Jb??");
    EXPECT_EQ(printable_header(std::string(64, 'x')), std::string(64, 'x'));
    // Exactly 64 characters stay uncut; beyond that the first 64 are kept and the full length,
    // here 300, is appended.
    EXPECT_EQ(printable_header(std::string(300, 'x')), std::string(64, 'x') + "...(300 characters)");
}

}  // namespace
}  // namespace webproxy
