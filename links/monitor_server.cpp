/*
 * Runs the monitoring server's event loop: it accepts connections up to a limit, answers plain
 * HTTP requests and turns an allowed upgrade to /live into a WebSocket session. run() opens the
 * listener, starts the tick and blocks in the loop; handlers, sessions and tick run on that one
 * thread, so the connection count, the list of live sessions and the last sample number need no
 * lock. A session is kept alive by the handlers of its own pending operations and dies when none
 * is left. The status document and the pushed snapshots share one builder, so both carry the same
 * figures.
 */
#include "links/monitor_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>

#include "formats/console.hpp"
#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "links/monitor_assets.hpp"
#include "links/origin_policy.hpp"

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

// Set before each request is read and not renewed for the answer, so it bounds idle time, reading
// and sending together. Past it the pending operation fails and the session ends.
constexpr auto request_time_limit = 30s;
constexpr auto snapshot_interval = 1s;
// A longer request header makes the read fail, and the connection is closed without an answer.
constexpr std::size_t max_header_bytes = 8 * 1024;

// The path of the request target, without its query.
std::string_view path_of(const Request& request) {
    const std::string_view target(request.target().data(), request.target().size());
    // Without a '?' find() gives npos and the whole target is kept; "/status?x=1" gives "/status".
    // The result points into the request, which must outlive it.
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
    // Carried over from the request: the session reads it back from the response to choose between
    // another read and closing.
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Must come after the body is set, as it derives Content-Length from the body's size.
    response.prepare_payload();
    return response;
}

// The feature and identifier of a sampled text, for the dashboard's filter.
Value sample_value(const TrafficSample& sample) {
    Object object;
    object.set("sequence", Value(static_cast<std::uint64_t>(sample.sequence)));
    // Seconds since the clock's epoch, with their fraction: 1500 ms gives 1.5.
    object.set("time", Value(std::chrono::duration<double>(sample.time.time_since_epoch()).count()));
    object.set("direction", Value(name_of(sample.direction)));
    Value feature;
    Value identifier;
    if (!sample.cut) {
        try {
            const Value parsed = parse_json(sample.text);
            if (parsed.is_object()) {
                if (const Value* found = parsed.as_object().find("feature"); found && found->is_string())
                    feature = *found;
                // An identifier of another type is turned into its JSON text, so the number 7
                // becomes the string "7"; a feature that is not a string is left unset.
                if (const Value* found = parsed.as_object().find("identifier"))
                    identifier = found->is_string() ? *found : Value(to_packet_text(*found));
            }
        } catch (const JsonError&) {
            // Shown as it came, without feature or identifier.
        }
    }
    object.set("feature", std::move(feature));
    object.set("identifier", std::move(identifier));
    object.set("cut", Value(sample.cut));
    object.set("text", Value(sample.text));
    return object;
}

}  // namespace

// One WebSocket connection of a dashboard: takes the snapshots the server
// pushes, at most one waiting at a time. What the page sends is discarded.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    LiveSession(Listener::socket_type socket, MonitorServer& server) : ws_(std::move(socket)), server_(server) {
        // The HTTP session that hands over its socket is still counted here, so an upgrade holds
        // two places for a moment.
        ++server_.connections_;
    }
    ~LiveSession() { --server_.connections_; }

    void start(const Request& upgrade) {
        // Replaces the HTTP stream's deadline, which is off by now: a peer that goes silent makes
        // the pending read fail in the end, and that releases the session.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(4096);
        // Has to be set before the accept, since it changes the handshake's own response.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, server_header); }));
        ws_.async_accept(upgrade, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->server_.add_live(self);
            // Starts from sample 0 rather than from the last one pushed, so that a page just
            // opened gets earlier samples too, without waiting for the next tick.
            self->push(std::make_shared<const std::string>(self->server_.snapshot_text(self->server_.metrics_.samples_after(0))));
            self->do_read();
        });
    }

    // A WebSocket stream allows one write at a time, and writing_ guards that. pending_ owns the
    // text until the write completes, because the buffer passed to the write only points at it.
    void push(std::shared_ptr<const std::string> snapshot) {
        if (writing_) return;  // still taking the last one: this one is skipped
        writing_ = true;
        pending_ = std::move(snapshot);
        ws_.text(true);
        ws_.async_write(asio::buffer(*pending_), [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
            self->writing_ = false;
            self->pending_.reset();
        });
    }

private:
    // A read must stay pending even though its data is unused: the stream handles pings and the
    // closing handshake only while reading. The handler also keeps the session alive, so a failed
    // read lets it go.
    void do_read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;
            // Reads append to the buffer, which would otherwise grow with each message.
            self->buffer_.clear();
            self->do_read();
        });
    }

    websocket::stream<Listener::socket_type> ws_;
    MonitorServer& server_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const std::string> pending_;
    bool writing_ = false;
};

// One HTTP connection: requests in turn, each answered whole; an upgrade
// to /live becomes a LiveSession.
class MonitorHttpSession : public std::enable_shared_from_this<MonitorHttpSession> {
public:
    MonitorHttpSession(Listener::socket_type socket, MonitorServer& server) : stream_(std::move(socket)), server_(server) {
        ++server_.connections_;
    }
    ~MonitorHttpSession() { --server_.connections_; }

    void start() { do_read(); }

private:
    void do_read() {
        // A parser serves one message only, so each request gets a new one. The buffer is kept, as
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        stream_.expires_after(request_time_limit);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

    void on_read(const boost::system::error_code& ec) {
        if (ec) return close();
        Request request = parser_->release();
        // An upgrade that fails one of these tests is answered as a plain request: 403 if the
        // policy refuses it, otherwise by its path.
        if (websocket::is_upgrade(request) && path_of(request) == "/live" && server_.is_allowed(request)) {
            stream_.expires_never();
            std::make_shared<LiveSession>(stream_.release_socket(), server_)->start(request);
            return;
        }
        // Held in a member because the write refers to the message until it completes.
        response_ = answer(request);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) return self->close();
                              self->do_read();
                          });
    }

    // The method is checked first, then the policy, and only then the path, so a refused request
    // gets 403 whether or not its path exists.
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
                                      server_.metrics_.exposition());
            if (path == "/status")
                return plain_response(request, http::status::ok, "application/json",
                                      to_packet_text(server_.status()) + "\n");
            if (auto asset = find_monitor_asset(path))
                return plain_response(request, http::status::ok, asset->content_type, std::string(asset->body));
            return plain_response(request, http::status::not_found, "text/plain", "Not found\n");
        }();
        // HEAD gets the headers GET would get: for an unknown path the 10 bytes of "Not found\n"
        // are dropped, but Content-Length stays 10.
        if (request.method() == http::verb::head) {
            const auto length = response.body().size();
            response.body().clear();
            response.content_length(length);
        }
        return response;
    }

    // Ends only the sending side; the socket itself closes when the last handler releases the
    // session. An error is of no interest here, as the peer may be gone already.
    void close() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::basic_stream<tcp, Listener::executor_type> stream_;
    MonitorServer& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    Response response_;
};

MonitorServer::MonitorServer(std::string host, Port port, Metrics& metrics, Value command_line,
                             OriginPolicy origin_policy)
    : host_(std::move(host)),
      port_(port),
      metrics_(metrics),
      command_line_(std::move(command_line)),
      origin_policy_(std::move(origin_policy)) {}

// The front-end server's rules; besides, a plain HTTP request must name its
// Host (an HTTP/1.0 request without one could come from anywhere).
bool MonitorServer::is_allowed(const http::request<http::empty_body>& request) const {
    // The policy lets a missing Host pass, so its presence is tested here.
    return request.find(http::field::host) != request.end() && !origin_policy_.refusal(request);
}

// The loop must stop before the join: the tick rearms itself, so run() would not return on its
// own. Joining here also keeps the members alive until the thread has finished with them.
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
    io_.run();
}

// Beyond the limit the connection is closed at once (the socket goes here).
void MonitorServer::on_accept(Listener::socket_type socket) {
    // With 15 connections open the next is served as the 16th; with 16 open the socket is
    // destroyed on return.
    if (connections_ < max_connections) std::make_shared<MonitorHttpSession>(std::move(socket), *this)->start();
}

// Once a second: lets the sampler catch the next texts, and pushes a snapshot
// to every live connection.
void MonitorServer::tick() {
    metrics_.open_sampler();
    // Ended sessions go first, so that an empty list below means nobody is watching and no
    // snapshot is built.
    std::erase_if(live_, [](const auto& session) { return session.expired(); });
    const auto samples = metrics_.samples_after(last_sample_);
    // Moves on even when nobody watches. It relies on the newest sample being last: after 41, 42
    // and 43 the next tick asks for those after 43.
    if (!samples.empty()) last_sample_ = samples.back().sequence;
    if (!live_.empty()) {
        // Built once and shared by all sessions; each holds a reference while it writes.
        const auto snapshot = std::make_shared<const std::string>(snapshot_text(samples));
        for (const auto& session : live_)
            if (auto live = session.lock()) live->push(snapshot);
    }
    // Counted from the end of this tick's work, so a slow tick delays the next one instead of
    // letting ticks pile up.
    ticker_.expires_after(snapshot_interval);
    ticker_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

// Stored as a weak pointer: the list must not keep a closed session alive, or its place would not
// be given back.
void MonitorServer::add_live(const std::shared_ptr<LiveSession>& session) { live_.push_back(session); }

Value MonitorServer::status() {
    Value document = metrics_.figures();
    for (const auto& [key, value] : command_line_.as_object()) document.as_object().set(key, value);
    return document;
}

// Without samples "traffic" is still set, to an empty array, so the page finds the key in each
// snapshot.
std::string MonitorServer::snapshot_text(const std::vector<TrafficSample>& samples) {
    Value document = status();
    Array traffic;
    for (const auto& sample : samples) traffic.push_back(sample_value(sample));
    document.as_object().set("traffic", Value(std::move(traffic)));
    return to_packet_text(document);
}

}  // namespace webproxy
