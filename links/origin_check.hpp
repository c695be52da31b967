#pragma once
// Who may talk to the proxy's servers over HTTP: pages served from the host
// itself and native clients. Browsers let any page open a WebSocket or send
// a request to 127.0.0.1, so a request naming a foreign Origin is refused,
// and so is one whose Host is not a loopback name (a DNS-rebinding page sends
// its own host name there).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy {

// "127.0.0.1", "localhost" or "[::1]", with or without ":port".
bool is_loopback_host(std::string_view host);

// An http or https origin on a loopback host, any port.
bool is_loopback_origin(std::string_view origin);

// Whether a request with these headers may be served: origin is absent for
// native clients, allowed_origins are exact origins allowed besides loopback
// ones ("null" among them allows the null origin).
bool is_allowed_request(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                        const std::vector<std::string>& allowed_origins = {});

}  // namespace webproxy
