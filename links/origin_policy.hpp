#pragma once
// Who may open a front-end connection. Browsers let any web page open a
// WebSocket to 127.0.0.1, so the opening handshake's Origin and Host headers
// are checked before it is accepted: a page of a foreign site (Origin) or a
// foreign name resolving to the loopback address (Host, DNS rebinding) would
// otherwise become a front end and take texts meant for the real one.
//
// A request without Origin comes from a native client and may go on. An
// Origin must be a loopback origin (http or https, host 127.0.0.1, localhost
// or [::1], any port) or one of the origins allowed by name; "null" only when
// allowed by name. A Host header must name a loopback host.

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy {

// "127.0.0.1", "localhost" or "[::1]", with an optional ":port".
bool is_loopback_host(std::string_view host);
// "http://" or "https://" followed by a loopback host, nothing after it.
bool is_loopback_origin(std::string_view origin);

class OriginPolicy {
public:
    // allowed_origins: further origins accepted as they stand (exact match).
    explicit OriginPolicy(std::vector<std::string> allowed_origins = {});

    // Why a handshake with these headers is refused, in a few words; nothing
    // if it may go on.
    std::optional<std::string> refusal(const boost::beast::http::fields& headers) const;
    // The part of it that is about the Host header.
    static std::optional<std::string> host_refusal(const boost::beast::http::fields& headers);

private:
    std::vector<std::string> allowed_origins_;
};

// A header value fit for one console line: control characters and anything
// beyond ASCII shown as '?', cut as a console line cuts a value.
std::string printable_header(std::string_view value);

}  // namespace webproxy
