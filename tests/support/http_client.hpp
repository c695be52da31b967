#pragma once
// A plain HTTP client for end-to-end tests of the monitoring port: one
// request per connection to 127.0.0.1, with a time limit.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webproxy::test {

using namespace std::chrono_literals;

struct HttpReply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// GET target from 127.0.0.1:port. Host is "127.0.0.1:port" unless headers
// name one. Nothing when no answer came within timeout (connection refused,
// closed without an answer, or too slow).
std::optional<HttpReply> http_get(unsigned short port, const std::string& target, const Headers& headers = {},
                                  std::chrono::milliseconds timeout = 5s);

// Retries http_get until an answer comes (the server starts listening) or
// timeout has passed.
std::optional<HttpReply> http_get_when_up(unsigned short port, const std::string& target,
                                          std::chrono::milliseconds timeout = 10s);

// A text as a query value carries it: letters, digits, "-", "_" and "."
// as they are, every other byte as %XX.
std::string percent_encoded(std::string_view text);

// The value of the sample "name{labels}" (labels as written, empty for none)
// in a Prometheus text exposition; nothing when absent.
std::optional<double> metric_value(const std::string& exposition, const std::string& name_and_labels);

}  // namespace webproxy::test
