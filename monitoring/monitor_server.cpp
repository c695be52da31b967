#include "monitoring/monitor_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>

#include "core/console.hpp"
#include "formats/json_writer.hpp"
#include "links/origin_policy.hpp"
#include "monitoring/device_view.hpp"
#include "monitoring/monitor_assets.hpp"
#include "monitoring/query_text.hpp"
#include "monitoring/status.hpp"

namespace webproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// A request must be complete within this time from the connection or from
// the last answer: idle keep-alive connections and slow senders are closed.
constexpr auto request_time_limit = 5s;
// An answer or a snapshot must be written whole within this time.
constexpr auto write_time_limit = 5s;
// A connection that has waited this long for its request may give its place
// to a newcomer (a fresh one is not pushed out before its request arrives).
constexpr auto push_out_after = 1s;
constexpr auto snapshot_interval = 1s;
constexpr auto device_drain_interval = 250ms;
constexpr std::size_t max_header_bytes = 8 * 1024;
constexpr std::size_t max_live_message = 4096;
// The system's send buffer of a live connection (it doubles the figure). Left
// to itself it grows to megabytes, which a client that does not read would
// fill for many minutes before its write stalls; with this, a stall comes
// after a few snapshots and the write time limit ends the connection.
constexpr int live_send_buffer = 256 * 1024;

// A device page asked for a device that is not kept: what that means, and
// the way back. The identifier is not repeated: it comes from outside.
constexpr std::string_view unknown_device_page =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Unknown device</title>"
    "<link rel=\"stylesheet\" href=\"/dashboard.css\"></head>\n<body><h1>Unknown device</h1>\n"
    "<p>No device of this identifier is kept: the proxy has not seen it, or not in the last ten minutes "
    "(a device is kept while its raw results arrive, and at most 1,000 at once).</p>\n"
    "<p><a href=\"/\">Back to the dashboard</a>, whose devices table lists the devices kept.</p>\n</body></html>\n";

// The path of the request target, without its query.
std::string_view path_of(const Request& request) {
    const std::string_view target(request.target().data(), request.target().size());
    return target.substr(0, target.find('?'));
}

Response plain_response(const Request& request, http::status status, std::string_view content_type,
                        std::string body) {
    Response response{status, request.version()};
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

}  // namespace

// A place among the connections that a count counts: taken when made, given
// back when destroyed or released, whichever comes first. (Outside the
// anonymous namespace, as the sessions that hold one are named in the
// server's header.)
class Place {
public:
    explicit Place(std::size_t& count) : count_(&count) { ++count; }
    Place(Place&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() { release(); }

    void release() {
        if (count_) --*std::exchange(count_, nullptr);
    }

private:
    std::size_t* count_;
};

// One WebSocket connection of a dashboard: takes the snapshots the server
// pushes, at most one on its way at a time. What the page sends is discarded.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    // place: the connection's place, taken over from its HTTP session.
    LiveSession(Listener::socket_type socket, MonitorServer& server, Place place)
        : ws_(std::move(socket)),
          server_(server),
          place_(std::move(place)),
          live_place_(server.live_connections_),
          write_timer_(ws_.get_executor()) {}

    void start(const Request& upgrade) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).set_option(asio::socket_base::send_buffer_size(live_send_buffer), ignored);
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = write_time_limit;
        ws_.set_option(timeouts);
        ws_.read_message_max(max_live_message);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, server_header); }));
        // The read starts before the first snapshot is sent: a client that
        // has its first snapshot knows the session has set up every
        // operation it will run, whatever the process meets afterwards
        // (under UndefinedBehaviorSanitizer, the first check of an object's
        // type needs a free descriptor).
        ws_.async_accept(upgrade, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->server_.add_live(self);
            self->do_read();
            self->push(self->server_.first_snapshot());
        });
    }

    // Sends a snapshot, unless the last one is still on its way: this one is
    // then skipped. A snapshot not written within the time limit ends the
    // connection, so a client that does not read holds nothing for long.
    void push(std::shared_ptr<const std::string> snapshot) {
        if (pending_ || dropped_) return;
        pending_ = std::move(snapshot);
        write_timer_.expires_after(write_time_limit);
        write_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->drop();
        });
        ws_.text(true);
        ws_.async_write(asio::buffer(*pending_),
                        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->write_timer_.cancel();
                            self->pending_.reset();
                            if (ec) self->drop();
                        });
    }

private:
    void do_read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;
            self->buffer_.clear();
            self->do_read();
        });
    }

    // Whatever is under way ends with an error, and the session with it. The
    // connection is reset: what the client has not read is thrown away at
    // once, instead of waiting in the system's buffers for a reader.
    void drop() {
        dropped_ = true;
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_);
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    websocket::stream<Listener::socket_type> ws_;
    MonitorServer& server_;
    Place place_;
    Place live_place_;
    asio::steady_timer write_timer_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const std::string> pending_;  // the snapshot on its way
    bool dropped_ = false;
};

// One HTTP connection: requests in turn, each answered whole; an upgrade
// to /live becomes a LiveSession.
class MonitorHttpSession : public std::enable_shared_from_this<MonitorHttpSession> {
public:
    MonitorHttpSession(Listener::socket_type socket, MonitorServer& server)
        : stream_(std::move(socket)), server_(server), place_(server.connections_) {}

    void start() { read_request(); }

    // Since when it has waited for a request (from the connection or the
    // last answer until the request is read whole); nothing while answering.
    std::optional<Clock::time_point> waiting_since() const { return waiting_since_; }

    // Gives its place to a newcomer at once and closes.
    void push_out() {
        waiting_since_.reset();
        place_.release();
        stream_.close();
    }

private:
    void read_request() {
        waiting_since_ = Clock::now();
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        stream_.expires_after(request_time_limit);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

    void on_read(const boost::system::error_code& ec) {
        waiting_since_.reset();
        if (ec) return close();
        Request request = parser_->release();
        if (websocket::is_upgrade(request) && path_of(request) == "/live" && server_.is_allowed(request)) {
            if (server_.live_connections_ >= MonitorServer::max_live_connections) {
                Response busy = plain_response(request, http::status::service_unavailable, "text/plain",
                                               "Too many live connections\n");
                busy.keep_alive(false);
                return write(std::move(busy));
            }
            stream_.expires_never();
            std::make_shared<LiveSession>(stream_.release_socket(), server_, std::move(place_))->start(request);
            return;
        }
        write(answer(request));
    }

    void write(Response response) {
        response_ = std::move(response);
        stream_.expires_after(write_time_limit);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) return self->close();
                              self->read_request();
                          });
    }

    Response answer(const Request& request) {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Response response = plain_response(request, http::status::method_not_allowed, "text/plain", "GET only\n");
            response.set(http::field::allow, "GET, HEAD");
            return response;
        }
        if (!server_.is_allowed(request)) return plain_response(request, http::status::forbidden, "text/plain", "Forbidden\n");
        const std::string_view path = path_of(request);
        Response response = [&] {
            if (path == "/metrics")
                return plain_response(request, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                                      server_.current_metrics().exposition());
            if (path == "/status")
                return plain_response(request, http::status::ok, "application/json",
                                      to_packet_text(server_.status()) + "\n");
            if (path == "/devices.json")
                return plain_response(request, http::status::ok, "application/json", server_.devices_text());
            if (path == "/device" || path == "/device.json") {
                const std::string_view target(request.target().data(), request.target().size());
                const auto document = server_.device(target);
                if (!document && path == "/device")
                    return plain_response(request, http::status::not_found, "text/html", std::string(unknown_device_page));
                if (!document) return plain_response(request, http::status::not_found, "text/plain", "Unknown device\n");
                if (path == "/device.json")
                    return plain_response(request, http::status::ok, "application/json", to_packet_text(*document) + "\n");
            }
            if (path == "/history")
                return plain_response(request, http::status::ok, "application/json",
                                      to_packet_text(server_.history()) + "\n");
            if (path == "/metric_list")
                return plain_response(request, http::status::ok, "application/json",
                                      to_packet_text(metric_list()) + "\n");
            if (auto asset = find_monitor_asset(path))
                return plain_response(request, http::status::ok, asset->content_type, std::string(asset->body));
            return plain_response(request, http::status::not_found, "text/plain", "Not found\n");
        }();
        if (request.method() == http::verb::head) {
            const auto length = response.body().size();
            response.body().clear();
            response.content_length(length);
        }
        return response;
    }

    void close() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::basic_stream<tcp, Listener::executor_type> stream_;
    MonitorServer& server_;
    Place place_;
    std::optional<Clock::time_point> waiting_since_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    Response response_;
};

MonitorServer::MonitorServer(std::string host, Port port, Metrics& metrics, Value command_line,
                             const OriginPolicy& origin_policy, Refresh refresh)
    : host_(std::move(host)),
      port_(port),
      metrics_(metrics),
      command_line_(std::move(command_line)),
      origin_policy_(origin_policy),
      refresh_(std::move(refresh)),
      device_feed_(metrics.watch_devices()) {}

// The front-end server's rules; besides, a plain HTTP request must name its
// Host (an HTTP/1.0 request without one could come from anywhere).
bool MonitorServer::is_allowed(const http::request<http::empty_body>& request) const {
    return request.find(http::field::host) != request.end() && !origin_policy_.refusal(request);
}

MonitorServer::~MonitorServer() {
    io_.stop();
    join();
}

void MonitorServer::run() {
    if (const auto ec = listener_.open(host_, port_)) {
        print_error_line("- WebSocket Proxy Monitor Error : cannot listen on " + host_ + ":" + std::to_string(port_) +
                         ": " + ec.message());
        return;
    }
    listener_.start([this](Listener::socket_type socket) { on_accept(std::move(socket)); });
    tick();
    drain_devices_regularly();
    io_.run();
}

// Every place taken and none to be had: the connection is closed at once
// (the socket goes here).
void MonitorServer::on_accept(Listener::socket_type socket) {
    if (connections_ >= max_connections && !push_out_longest_waiting()) return;
    std::erase_if(http_sessions_, [](const auto& session) { return session.expired(); });
    auto session = std::make_shared<MonitorHttpSession>(std::move(socket), *this);
    http_sessions_.push_back(session);
    session->start();
}

// Makes room by closing the HTTP connection that has waited longest for its
// request, if it has waited long enough; false when there is none.
bool MonitorServer::push_out_longest_waiting() {
    std::shared_ptr<MonitorHttpSession> longest;
    for (const auto& entry : http_sessions_) {
        const auto session = entry.lock();
        if (session && session->waiting_since() &&
            (!longest || *session->waiting_since() < *longest->waiting_since()))
            longest = session;
    }
    if (!longest || Clock::now() - *longest->waiting_since() < push_out_after) return false;
    longest->push_out();
    return true;
}

// Once a second: adds the charts' sample, lets the sampler catch the next
// texts, and pushes one snapshot, shared, to every live connection.
void MonitorServer::tick() {
    history_.add(std::chrono::system_clock::now(), Clock::now(), ChartHistory::read(metrics_));
    metrics_.sampler().open();
    first_snapshot_.reset();
    std::erase_if(live_, [](const auto& session) { return session.expired(); });
    const auto samples = metrics_.sampler().samples_after(last_sample_);
    if (!samples.empty()) last_sample_ = samples.back().sequence;
    if (!live_.empty()) {
        const auto snapshot = std::make_shared<const std::string>(snapshot_text(samples));
        for (const auto& session : live_)
            if (auto live = session.lock()) live->push(snapshot);
    }
    ticker_.expires_after(snapshot_interval);
    ticker_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

void MonitorServer::add_live(const std::shared_ptr<LiveSession>& session) { live_.push_back(session); }

std::shared_ptr<const std::string> MonitorServer::first_snapshot() {
    if (!first_snapshot_) first_snapshot_ = std::make_shared<const std::string>(snapshot_text(metrics_.sampler().samples_after(0)));
    return first_snapshot_;
}

Metrics& MonitorServer::current_metrics() {
    if (refresh_) refresh_(metrics_);
    refresh_devices();
    metrics_.health();  // the verdict's gauge, current for a scrape that asks nothing else
    return metrics_;
}

void MonitorServer::refresh_devices() {
    devices_.apply_all(device_feed_.take());
    devices_.expire(DeviceClock::now());
    metrics_.devices_active(devices_.size());
}

// The handover holds a bounded number of events: taken four times a second,
// whether anybody looks or not.
void MonitorServer::drain_devices_regularly() {
    refresh_devices();
    device_timer_.expires_after(device_drain_interval);
    device_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) drain_devices_regularly();
    });
}

Value MonitorServer::status() {
    Value document = status_document(current_metrics(), command_line_);
    document.as_object().set("devices", devices_summary(devices_, DeviceNow{}, device_feed_.missed()));
    // The charts' newest sample: a page continues its history with it.
    document.as_object().set("rates", history_.latest());
    return document;
}

const std::string& MonitorServer::devices_text() {
    const auto now = Clock::now();
    if (devices_text_.empty() || now - devices_built_ >= devices_interval) {
        refresh_devices();
        devices_text_ = to_packet_text(devices_document(devices_, DeviceNow{}, device_feed_.missed())) + "\n";
        devices_built_ = now;
    }
    return devices_text_;
}

std::optional<Value> MonitorServer::device(std::string_view target) {
    const auto identifier = query_parameter(target, "identifier");
    if (!identifier) return std::nullopt;
    refresh_devices();
    return device_document(devices_, *identifier, DeviceNow{});
}

std::string MonitorServer::snapshot_text(const std::vector<TrafficSample>& samples) {
    return webproxy::snapshot_text(status(), samples);
}

}  // namespace webproxy
