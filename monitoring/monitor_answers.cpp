/*
 * Turns one parsed request into a complete response, without socket I/O. Methods other than GET
 * and HEAD are refused first, then requests the server does not allow; after that the path is
 * compared with each route in turn. Several routes have the server refresh its figures or devices
 * first, so answering can change the server's state.
 */
#include "monitoring/monitor_answers.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <utility>

#include "formats/json_writer.hpp"
#include "links/listener.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/monitor_assets.hpp"
#include "monitoring/monitor_server.hpp"
#include "monitoring/status.hpp"

namespace webproxy {

namespace http = boost::beast::http;

namespace {

// A device page asked for a device that is not kept: what that means, and
// the way back. The identifier is not repeated: it comes from outside.
constexpr std::string_view unknown_device_page =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Unknown device</title>"
    "<link rel=\"stylesheet\" href=\"/dashboard.css\"></head>\n<body><h1>Unknown device</h1>\n"
    "<p>No device of this identifier is kept: the proxy has not seen it, or not in the last ten minutes "
    "(a device is kept while its raw results arrive, and at most 1,000 at once).</p>\n"
    "<p><a href=\"/\">Back to the dashboard</a>, whose devices table lists the devices kept.</p>\n</body></html>\n";

}  // namespace

// Without a '?' find gives npos and the whole target is kept; "/device?identifier=7" gives
// "/device". Nothing is decoded, and the view points into the request, which must outlive it.
std::string_view path_of(const MonitorRequest& request) {
    const std::string_view target(request.target().data(), request.target().size());
    return target.substr(0, target.find('?'));
}

// The body is set before prepare_payload, which derives Content-Length from it; a caller that
// changes the body afterwards must set the length again.
MonitorResponse plain_response(const MonitorRequest& request, http::status status, std::string_view content_type,
                               std::string body) {
    MonitorResponse response{status, request.version()};
    response.set(http::field::server, server_header);
    response.set(http::field::content_type, content_type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", "frame-ancestors 'none'");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

MonitorResponse answer(const MonitorRequest& request, MonitorServer& server) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        MonitorResponse response = plain_response(request, http::status::method_not_allowed, "text/plain", "GET only\n");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    if (!server.is_allowed(request)) return plain_response(request, http::status::forbidden, "text/plain", "Forbidden\n");
    const std::string_view path = path_of(request);
    MonitorResponse response = [&] {
        if (path == "/metrics")
            return plain_response(request, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                                  server.current_metrics().exposition());
        if (path == "/status")
            return plain_response(request, http::status::ok, "application/json",
                                  to_packet_text(server.status()) + "\n");
        // The server keeps this text to serve again, so the by-value body takes a copy. It already
        // ends in a newline, unlike the texts built for the other JSON routes.
        if (path == "/devices.json")
            return plain_response(request, http::status::ok, "application/json", server.devices_text());
        if (path == "/device" || path == "/device.json") {
            const std::string_view target(request.target().data(), request.target().size());
            // Takes the whole target, because the server reads the identifier from the query; a
            // target without one gives no document and so ends in a 404 too.
            const auto document = server.device(target);
            if (!document && path == "/device")
                return plain_response(request, http::status::not_found, "text/html", std::string(unknown_device_page));
            if (!document) return plain_response(request, http::status::not_found, "text/plain", "Unknown device\n");
            // For /device the document only shows that the device is kept: control then leaves
            // this block and the page itself is looked up among the assets.
            if (path == "/device.json")
                return plain_response(request, http::status::ok, "application/json", to_packet_text(*document) + "\n");
        }
        if (path == "/history")
            return plain_response(request, http::status::ok, "application/json",
                                  to_packet_text(server.history()) + "\n");
        if (path == "/metric_list")
            return plain_response(request, http::status::ok, "application/json",
                                  to_packet_text(metric_list()) + "\n");
        if (auto asset = find_monitor_asset(path))
            return plain_response(request, http::status::ok, asset->content_type, std::string(asset->body));
        return plain_response(request, http::status::not_found, "text/plain", "Not found\n");
    }();
    if (request.method() == http::verb::head) {
        // The length is taken before the body is cleared, so HEAD reports the size that GET would
        // send: an unknown path gives a Content-Length of 10, for "Not found\n", and no body.
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
    return response;
}

}  // namespace webproxy
