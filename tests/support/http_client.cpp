/*
 * Sends one GET per call on an io_context of its own, and has helpers to write query values and to
 * read metrics out of a reply. Connect, write and read each start the next step only on success,
 * so after an error or the time limit no work is left and run() returns.
 */
#include "tests/support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "tests/support/poll.hpp"

namespace webproxy::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<HttpReply> http_get(unsigned short port, const std::string& target, const Headers& headers,
                                  std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set replaces a field of the same name, so a Host given in headers wins over the one above.
    for (const auto& [name, value] : headers) request.set(name, value);
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    bool done = false;

    // The limit is set once and so covers connect, write and read together. When it expires the
    // pending step ends with an error and done stays false.
    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) { done = !ec; });
        });
    });
    io.run();
    if (!done) return std::nullopt;
    return HttpReply{response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

std::optional<HttpReply> http_get_when_up(unsigned short port, const std::string& target,
                                          std::chrono::milliseconds timeout) {
    std::optional<HttpReply> reply;
    poll_until([&] { return (reply = http_get(port, target)).has_value(); }, timeout, 20ms);
    return reply;
}

std::optional<double> metric_value(const std::string& exposition, const std::string& name_and_labels) {
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        // The added space keeps longer names out: "up" matches "up 1" but not "up_total 3".
        if (!line.starts_with(name_and_labels + " ")) continue;
        return std::stod(line.substr(name_and_labels.size() + 1));
    }
    return std::nullopt;
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    // The bytes must be unsigned: isalnum is not defined for negative values, and byte E9 has to
    // come out as %E9. A space becomes %20.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace webproxy::test
