#pragma once
// What the monitoring port answers a plain HTTP request: the route of each
// path (monitor_server.hpp lists them), the headers of every answer, and
// the answers to a request refused.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace webproxy {

class MonitorServer;

using MonitorRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using MonitorResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to a request that is not an upgrade to /live, from the figures
// of server.
MonitorResponse answer(const MonitorRequest& request, MonitorServer& server);

// An answer of the given status and body with the headers that every answer
// carries, kept alive as the request asks.
MonitorResponse plain_response(const MonitorRequest& request, boost::beast::http::status status,
                               std::string_view content_type, std::string body);

// The path of the request target, without its query.
std::string_view path_of(const MonitorRequest& request);

}  // namespace webproxy
