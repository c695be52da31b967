// Back-end simulator: a WebSocket server that plays a positioning back end
// for a scene of devices. To each connecting client (the proxy) it sends the
// enable acknowledgements, then rounds of traffic (truths, status reports,
// AoA and CL AoA chunks, HADM raw results of both roles, malformed raw
// results on request) at the chosen rate, then a summary, and closes. It can
// also replay a file of recorded messages, one per line, or a capture file of the proxy.
//
// This file holds the sockets: the listening server and the session that
// writes to one client. What a session sends, and when, is SessionPhases.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>

#include "core/console.hpp"
#include "tools/common/simulator_phases.hpp"
#include "tools/common/simulator_settings.hpp"
#include "tools/common/simulator_summary.hpp"
#include "tools/common/summary_file.hpp"
#include "tools/common/tool_main.hpp"

namespace webproxy::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = SessionPhases::Clock;

// What a session needs from the server that accepted it.
class SessionHost {
public:
    virtual const SimulatorSettings& settings() const = 0;
    virtual void record(const std::string& text) = 0;
    virtual void handshake_failed() = 0;
    virtual void session_done(const SessionReport& report) = 0;

protected:
    ~SessionHost() = default;
};

// One connected client: sends what the phases hand out, one text at a time,
// then closes and reports.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, SessionHost& host) : ws_(std::move(socket)), host_(host), timer_(ws_.get_executor()) {}

    void start() {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(5);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.text(true);
        ws_.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
    }

    void stop_early() {
        stop_requested_ = true;
        if (phases_) phases_->stop();
        timer_.cancel();
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) {
            print_error_line("backend_simulator: handshake failed: " + ec.message());
            return host_.handshake_failed();
        }
        phases_.emplace(host_.settings(), Clock::now());
        if (stop_requested_) phases_->stop();
        pump();
    }

    // Refills the queue from the phases, waiting where the rate says so, and writes.
    void pump() {
        if (finished_) return;
        if (pending_.empty()) {
            auto step = phases_->next(Clock::now());
            switch (step.kind) {
                case SessionPhases::Step::Kind::close:
                    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
                        self->finish(self->phases_->stop_requested() ? "interrupted" : "done");
                    });
                    return;
                case SessionPhases::Step::Kind::wait:
                    timer_.expires_at(step.until);
                    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                        if (!ec || self->phases_->stop_requested()) self->pump();
                    });
                    return;
                case SessionPhases::Step::Kind::send:
                    for (auto& text : step.texts) pending_.push_back(std::move(text));
                    break;
            }
        }
        write_next();
    }

    void write_next() {
        current_ = std::move(pending_.front());
        pending_.pop_front();
        host_.record(current_);
        ws_.async_write(asio::buffer(current_), beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t bytes) {
        if (ec) {
            print_error_line("backend_simulator: the client went away: " + ec.message());
            phases_->abandon(Clock::now());
            return finish("client gone");
        }
        phases_->sent(bytes);
        pump();
    }

    void finish(const char* why) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        host_.session_done(phases_->report(why));
    }

    websocket::stream<beast::tcp_stream> ws_;
    SessionHost& host_;
    asio::steady_timer timer_;
    std::optional<SessionPhases> phases_;  // from the handshake on
    std::deque<std::string> pending_;
    std::string current_;
    bool stop_requested_ = false;  // may come before the handshake has ended
    bool finished_ = false;
};

// Listens on the loopback address, serves --sessions clients one after the
// other, records what it sends (--record) and reports each session.
class Simulator final : public SessionHost {
public:
    Simulator(asio::io_context& io, SimulatorSettings settings)
        : settings_(std::move(settings)), acceptor_(io, {asio::ip::make_address("127.0.0.1"), settings_.port}),
          signals_(io, SIGINT, SIGTERM) {
        if (!settings_.record_file.empty()) {
            record_.open(settings_.record_file, std::ios::binary | std::ios::trunc);
            if (!record_) throw UsageError("cannot create " + settings_.record_file);
        }
    }

    void start() {
        print_line("backend_simulator listening on 127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
        signals_.async_wait([this](beast::error_code ec, int) {
            if (ec) return;
            stopping_ = true;
            acceptor_.close();
            if (auto s = session_.lock()) s->stop_early();
        });
        accept();
    }

    const SimulatorSettings& settings() const override { return settings_; }

    void record(const std::string& text) override {
        if (record_.is_open()) record_ << text << '\n';
    }

    void handshake_failed() override {
        if (!stopping_) accept();
    }

    void session_done(const SessionReport& report) override {
        print_line(summary_line(report));
        if (!settings_.summary_json.empty())
            write_summary_file(settings_.summary_json, summary_json(report), "backend_simulator");
        if (++sessions_done_ >= settings_.sessions || stopping_) {
            beast::error_code ignored;
            acceptor_.close(ignored);
            signals_.cancel();
        }
    }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto session = std::make_shared<Session>(std::move(socket), *this);
            session_ = session;
            session->start();
            if (sessions_done_ + 1 < settings_.sessions) accept();
        });
    }

    SimulatorSettings settings_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    std::weak_ptr<Session> session_;
    std::ofstream record_;
    int sessions_done_ = 0;
    bool stopping_ = false;
};

}  // namespace
}  // namespace webproxy::tools

int main(int argc, char** argv) {
    using namespace webproxy::tools;
    return run_tool("backend_simulator", kSimulatorUsage, [&] {
        auto settings = read_simulator_settings(argc, argv);
        write_proxy_configuration(settings);
        boost::asio::io_context io;
        Simulator simulator(io, std::move(settings));
        simulator.start();
        io.run();
    });
}
