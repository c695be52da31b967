/*
 * Checks the Host and Origin headers of a request and gives the reason for a refusal, or nothing
 * when it may go on. The Host is judged before the Origin, and each may appear only once. Loopback
 * names and schemes are compared without regard to case, the origins allowed by name exactly.
 */
#include "links/origin_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "formats/conversions.hpp"

namespace webproxy {

namespace http = boost::beast::http;

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes the second range to be at least as
    // long as the first.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    constexpr std::array<std::string_view, 3> names{"127.0.0.1", "localhost", "[::1]"};
    for (const auto name : names) {
        if (!starts_with_ignoring_case(host, name)) continue;
        const auto rest = host.substr(name.size());
        // "localhost:80" leaves ":80" and passes; "localhost:" and "localhost.x" fail on what is
        // left.
        if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
    }
    return false;
}

bool is_loopback_origin(std::string_view origin) {
    for (const std::string_view scheme : {"http://", "https://"})
        if (starts_with_ignoring_case(origin, scheme)) return is_loopback_host(origin.substr(scheme.size()));
    return false;
}

OriginPolicy::OriginPolicy(std::vector<std::string> allowed_origins) : allowed_origins_(std::move(allowed_origins)) {}

std::optional<std::string> OriginPolicy::host_refusal(const http::fields& headers) {
    // find() gives only the first of several headers, so a second one would go unchecked.
    if (headers.count(http::field::host) > 1) return "more than one Host header";
    const auto host = headers.find(http::field::host);
    // A missing Host is the WebSocket handshake's own concern: refused there.
    if (host != headers.end() && !is_loopback_host(host->value())) return "Host is not a loopback name";
    return std::nullopt;
}

std::optional<std::string> OriginPolicy::refusal(const http::fields& headers) const {
    if (auto host = host_refusal(headers)) return host;
    if (headers.count(http::field::origin) > 1) return "more than one Origin header";
    const auto origin = headers.find(http::field::origin);
    // No Origin is accepted, but only after the Host has passed.
    if (origin == headers.end()) return std::nullopt;
    const std::string_view value = origin->value();
    if (is_loopback_origin(value) || std::find(allowed_origins_.begin(), allowed_origins_.end(), value) !=
                                         allowed_origins_.end())
        return std::nullopt;
    return "Origin is not allowed";
}

std::string printable_header(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    // Bytes beyond ASCII fail this test whether char is signed (negative) or not (0x80 and up).
    for (const char c : value) text += (c >= 0x20 && c < 0x7F) ? c : '?';
    return shown_string(text);
}

}  // namespace webproxy
