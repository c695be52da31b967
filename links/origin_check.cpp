/*
 * Decides from the Host and Origin values alone whether a request may be served. Host is checked
 * first and must be a loopback name; an Origin, if present, must then be a loopback one or in the
 * caller's list.
 */
#include "links/origin_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace webproxy {

namespace {

std::string lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// Empty, or ":" and one to five digits.
bool is_port_part(std::string_view rest) {
    if (rest.empty()) return true;
    // The size includes the colon: ":" alone is refused, ":8080" passes and ":123456" is too long.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string name = lower(host);
    constexpr std::array<std::string_view, 3> loopback_names{"127.0.0.1", "localhost", "[::1]"};
    return std::any_of(loopback_names.begin(), loopback_names.end(), [&name](std::string_view loopback) {
        // Checking what follows the name keeps "localhostx" from passing as "localhost".
        return std::string_view(name).starts_with(loopback) && is_port_part(std::string_view(name).substr(loopback.size()));
    });
}

bool is_loopback_origin(std::string_view origin) {
    const std::string lowered = lower(origin);
    for (std::string_view scheme : {"http://", "https://"})
        if (std::string_view(lowered).starts_with(scheme)) return is_loopback_host(origin.substr(scheme.size()));
    return false;
}

bool is_allowed_request(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                        const std::vector<std::string>& allowed_origins) {
    // A missing Host is refused, while a missing Origin is accepted below.
    if (!host || !is_loopback_host(*host)) return false;
    if (!origin || is_loopback_origin(*origin)) return true;
    // Compared exactly, case included, unlike the loopback names.
    return std::find(allowed_origins.begin(), allowed_origins.end(), *origin) != allowed_origins.end();
}

}  // namespace webproxy
