// Front-end monitor: a WebSocket client of the proxy's front-end server that
// shows what arrives: message and answer rates and, per device, the engine's
// estimates of distance and angle against the truth that the back-end
// simulator reports. Redraws once a second on a terminal, prints one plain
// line a second otherwise, and can write its final counts and errors as JSON.

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

#include "core/console.hpp"
#include "formats/json_reader.hpp"
#include "tools/common/backend_messages.hpp"
#include "tools/common/cli.hpp"
#include "tools/common/engine_answers.hpp"
#include "tools/common/json_text.hpp"
#include "tools/common/summary_file.hpp"
#include "tools/common/tool_main.hpp"

namespace webproxy::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Turns the command line into Settings and hands Monitor to run_peer; from there the work is a
// chain of asynchronous callbacks. start() arms the signal and timeout waits and begins
// connecting; after the handshake a read loop and a one-second tick loop run side by side.
// Incoming text is sorted into answers, the summary and relayed messages, which update shared
// counters, a DeviceView per identifier and the ErrorStats. A truth has to arrive before an answer
// for the same device can be scored. The various endings meet in stop(), which reports once.
constexpr const char* kUsage =
    "usage: frontend_monitor --port N [--summary-json FILE] [--until-done] [--grace S] [--timeout S]\n"
    "         [--connect-timeout S] [--plain] [--quiet]\n"
    "  --until-done ends once the simulator's summary has arrived and every measurement it announced\n"
    "  has been answered (or --grace seconds after the summary, 5 by default).";

// read_settings assigns these fields from fallback values of its own, and kUsage also names the 5
// s, so a changed default has to be changed in those places too.
struct Settings {
    unsigned short port = 0;
    std::string summary_json;
    bool until_done = false;
    double grace_s = 5.0;
    double timeout_s = 0;  // 0: none
    double connect_timeout_s = 10.0;
    bool plain = false;
    bool quiet = false;
};

// Running absolute error without stored samples. The sign is dropped so that opposite errors do
// not cancel: +0.3 and -0.5 give count 2, mean 0.4 and maximum 0.5. With no samples the mean is 0,
// so count is needed to tell that from a perfect result.
struct ErrorStats {
    std::uint64_t count = 0;
    double sum_abs = 0;
    double max_abs = 0;
    void add(double error) {
        ++count;
        sum_abs += std::abs(error);
        max_abs = std::max(max_abs, std::abs(error));
    }
    double mean_abs() const { return count ? sum_abs / static_cast<double>(count) : 0.0; }
};

struct DeviceView {
    std::optional<Position> truth;
    std::optional<double> distance_m, rtt_distance_m, aoa_angle_deg, cl_aoa_angle_deg;
};

// What the summary announced. malformed and non_raw are reported but left out of measurements(),
// so no answer is awaited for them: aoa 10, cl_aoa 5 and hadm 2 mean 17 answers.
struct Expected {
    std::uint64_t aoa = 0, cl_aoa = 0, hadm = 0, malformed = 0, non_raw = 0;
    bool replay = false;  // the measurements of a replay are not counted: wait the grace time
    std::uint64_t measurements() const { return aoa + cl_aoa + hadm; }
};

// Handlers capture this, so the object has to outlive its pending operations. They share the
// members without locks, which requires that io be run by a single thread.
class Monitor {
public:
    // terminal_ reads settings_.plain, not the parameter, which has been moved from by then; this
    // relies on settings_ being declared before terminal_.
    Monitor(asio::io_context& io, Settings settings)
        : settings_(std::move(settings)), ws_(io), retry_(io), tick_(io), deadline_(io), signals_(io, SIGINT, SIGTERM),
          terminal_(!settings_.plain && ::isatty(STDOUT_FILENO)), started_(Clock::now()) {}

    void start() {
        signals_.async_wait([this](beast::error_code ec, int) {
            if (!ec) stop("interrupted");
        });
        // With 0 the timer stays unarmed. The handler's error check tells expiry from
        // cancellation, since on_summary and stop() cancel this same timer.
        if (settings_.timeout_s > 0) {
            deadline_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.timeout_s)));
            deadline_.async_wait([this](beast::error_code ec) {
                if (!ec) stop("timed out");
            });
        }
        connect();
    }

private:
    // Makes one attempt and, if it fails, schedules itself again after 100 ms, so the monitor may
    // be started before the server listens. A failed handshake, by contrast, ends the run.
    void connect() {
        auto& socket = beast::get_lowest_layer(ws_);
        socket.expires_after(std::chrono::seconds(2));
        socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), settings_.port), [this](beast::error_code ec) {
            // stop() closes the socket, which completes a pending connect with an error; without
            // this check that error would lead to another retry.
            if (stopped_) return;
            if (ec) {
                // The limit counts from construction and is tested after a failed attempt, so with
                // the default 10 s a failure at 9.9 s still gets another try.
                if (Clock::now() - started_ > std::chrono::duration<double>(settings_.connect_timeout_s))
                    return stop(("cannot connect: " + ec.message()).c_str());
                beast::get_lowest_layer(ws_).close();
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](beast::error_code e) {
                    if (!e) connect();
                });
                return;
            }
            // The 2 s limit is meant for the connect alone. Left on, the TCP stream's timer would
            // cut the session during later reads; from here the websocket layer applies its own
            // timeouts.
            beast::get_lowest_layer(ws_).expires_never();
            ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            ws_.async_handshake("127.0.0.1:" + std::to_string(settings_.port), "/", [this](beast::error_code e) {
                if (e) return stop(("handshake failed: " + e.message()).c_str());
                connected_ = Clock::now();
                last_tick_ = connected_;
                if (!settings_.quiet && !terminal_) print_line("frontend_monitor connected to 127.0.0.1:" + std::to_string(settings_.port));
                schedule_tick();
                read();
            });
        });
    }

    void read() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) return stop(ec == websocket::error::closed ? "the proxy closed the connection" : ("connection lost: " + ec.message()).c_str());
            const auto data = buffer_.cdata();
            // A flat_buffer holds the message in one contiguous piece, so it can be viewed without
            // a copy. The view ends with consume(), so handlers must copy what they keep.
            handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
            buffer_.consume(buffer_.size());
            if (!stopped_) read();
        });
    }

    // The order decides the counts: an answer or the summary returns early and is not counted as
    // relayed, while a truth message is. The raw check stands before those returns so that it
    // covers their messages too.
    void handle(std::string_view text) {
        last_message_ = Clock::now();
        ++messages_;
        bytes_ += text.size();
        if (text.find("RESULT_RAW") != std::string_view::npos) ++raw_seen_;
        if (auto answer = read_engine_answer(text)) return on_answer(*answer);
        if (text.find(kEvtSummary) != std::string_view::npos) return on_summary(text);
        ++relayed_;
        if (text.find(kEvtTruth) != std::string_view::npos) on_truth(text);
    }

    // An exception while parsing or reading fields is counted and the previous truth stays, so one
    // bad message does not end the monitor.
    void on_truth(std::string_view text) {
        try {
            const Value doc = parse_json(text);
            const auto& payload = doc["message"]["payload"];
            devices_[doc["identifier"].as_string()].truth =
                Position{payload["distance_m"].as_double(), payload["angle_deg"].as_double()};
        } catch (const std::exception&) {
            ++unreadable_;
        }
    }

    void on_summary(std::string_view text) {
        try {
            const Value doc = parse_json(text);
            const auto& p = doc["message"]["payload"];
            Expected e;
            e.aoa = p["aoa_measurements"].as_uint64();
            e.cl_aoa = p["cl_aoa_measurements"].as_uint64();
            e.hadm = p["hadm_procedures"].as_uint64();
            e.malformed = p["malformed"].as_uint64();
            e.non_raw = p["non_raw"].as_uint64();
            e.replay = p["replayed"].as_uint64() > 0;
            expected_ = e;
            relayed_before_summary_ = relayed_;
        } catch (const std::exception&) {
            ++unreadable_;
            return;
        }
        if (settings_.until_done) {
            // The grace time takes over the timer of the overall timeout: with --timeout 60 and a
            // summary at 20 s, the default grace ends the run at about 25 s at the latest.
            deadline_.cancel();
            deadline_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.grace_s)));
            deadline_.async_wait([this](beast::error_code ec) {
                if (!ec) stop("grace time over");
            });
            // The last answer may have come before the summary, and then no further on_answer
            // would notice that the run is complete.
            check_done();
        }
    }

    // An answer that carries an error still counts towards the total, so failed measurements do
    // not hold up check_done.
    void on_answer(const EngineAnswer& a) {
        ++answers_[a.feature];
        ++answers_total_;
        if (!a.error.empty()) {
            ++answer_errors_;
            last_error_ = a.error;
        }
        auto& device = devices_[a.identifier];
        // A missing estimate adds no sample and leaves the value shown before. Otherwise 5.3 m
        // against a truth of 5.0 m adds an error of 0.3.
        auto compare = [&](std::optional<double> estimate, std::optional<double>& shown, double truth, ErrorStats& stats) {
            if (!estimate) return;
            shown = estimate;
            stats.add(*estimate - truth);
        };
        // With no truth yet there is nothing to compare with; the estimate is dropped, not kept
        // for scoring later.
        if (!device.truth) {
            ++unmatched_;
        } else if (a.feature == "hadm") {
            compare(a.distance_m, device.distance_m, device.truth->distance_m, hadm_distance_);
            compare(a.rtt_distance_m, device.rtt_distance_m, device.truth->distance_m, rtt_distance_);
        } else if (a.feature == "aoa") {
            compare(a.angle_deg, device.aoa_angle_deg, device.truth->angle_deg, aoa_angle_);
        } else if (a.feature == "cl_aoa") {
            compare(a.angle_deg, device.cl_aoa_angle_deg, device.truth->angle_deg, cl_aoa_angle_);
        }
        check_done();
    }

    // Runs after an answer and after the summary, since either can come last. The total spans the
    // features, surplus answers do no harm, and an announced total of 0 ends the run at once.
    void check_done() {
        if (settings_.until_done && expected_ && !expected_->replay && answers_total_ >= expected_->measurements())
            stop("done");
    }

    // A steady_timer fires once per wait, so the handler arms it again. stopped_ is tested as well
    // because a wait that has already expired can no longer be cancelled.
    void schedule_tick() {
        tick_.expires_after(std::chrono::seconds(1));
        tick_.async_wait([this](beast::error_code ec) {
            if (ec || stopped_) return;
            show();
            schedule_tick();
        });
    }

    // 3.14159 with 2 decimals gives 3.14, an unset value a dash. A plain double becomes a set
    // optional, so a mean over no samples prints as 0, not as a dash.
    static std::string fixed(std::optional<double> v, int decimals) {
        if (!v) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, *v);
        return text;
    }

    void show() {
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - last_tick_).count();
        // Dividing by the measured interval keeps the rate right when a tick is late or stop()
        // cuts it short: 50 messages in 1.25 s give 40/s.
        const double msg_rate = dt > 0 ? static_cast<double>(messages_ - messages_at_tick_) / dt : 0;
        const double answer_rate = dt > 0 ? static_cast<double>(answers_total_ - answers_at_tick_) / dt : 0;
        last_tick_ = now;
        messages_at_tick_ = messages_;
        answers_at_tick_ = answers_total_;
        if (settings_.quiet) return;
        const double up = std::chrono::duration<double>(now - connected_).count();
        std::ostringstream head;
        head << "frontend_monitor " << fixed(up, 0) << " s: " << messages_ << " messages (" << fixed(msg_rate, 0)
             << "/s), answers " << answers_total_ << " (" << fixed(answer_rate, 0) << "/s: aoa " << answers_["aoa"]
             << ", cl_aoa " << answers_["cl_aoa"] << ", hadm " << answers_["hadm"] << "), relayed " << relayed_;
        if (answer_errors_) head << ", answer errors " << answer_errors_;
        if (raw_seen_) head << ", RAW RESULTS LEAKED " << raw_seen_;
        if (!terminal_) return print_line(head.str());

        std::ostringstream screen;
        screen << "\x1b[H\x1b[2J" << head.str() << "\n\n";
        char row[256];
        std::snprintf(row, sizeof row, "%-18s %9s %9s %9s %9s %9s %9s %9s\n", "device", "true d/m", "phase d", "rtt d",
                      "true deg", "aoa deg", "cl_aoa", "");
        screen << row;
        for (const auto& [id, d] : devices_) {
            // on_truth and on_answer create an entry for whatever identifier they are given, so
            // these two have to be kept out of the table here.
            if (id == "SIMULATOR" || id.empty()) continue;
            std::optional<double> true_d, true_a;
            if (d.truth) {
                true_d = d.truth->distance_m;
                true_a = d.truth->angle_deg;
            }
            std::snprintf(row, sizeof row, "%-18s %9s %9s %9s %9s %9s %9s\n", id.c_str(), fixed(true_d, 2).c_str(),
                          fixed(d.distance_m, 2).c_str(), fixed(d.rtt_distance_m, 2).c_str(), fixed(true_a, 1).c_str(),
                          fixed(d.aoa_angle_deg, 1).c_str(), fixed(d.cl_aoa_angle_deg, 1).c_str());
            screen << row;
        }
        screen << "\nmean |error|: phase distance " << fixed(hadm_distance_.mean_abs(), 3) << " m, rtt distance "
               << fixed(rtt_distance_.mean_abs(), 3) << " m, aoa " << fixed(aoa_angle_.mean_abs(), 2) << " deg, cl_aoa "
               << fixed(cl_aoa_angle_.mean_abs(), 2) << " deg\n";
        if (!last_error_.empty()) screen << "last engine error: " << last_error_ << "\n";
        const std::string text = screen.str();
        // The screen goes out in a single write() to avoid showing it half drawn. The result is
        // unused; a short write lasts until the next redraw.
        [[maybe_unused]] auto written = ::write(STDOUT_FILENO, text.data(), text.size());
    }

    // The first reason wins: later calls, including those from handlers that the cleanup below
    // aborts, return at once.
    void stop(const char* why) {
        if (stopped_) return;
        stopped_ = true;
        show();
        report(why);
        beast::error_code ignored;
        retry_.cancel();
        tick_.cancel();
        deadline_.cancel();
        signals_.cancel();
        // Closes the TCP socket directly, without a websocket closing handshake; a pending read
        // then ends with an error and read() is not started again.
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void report(const std::string& why) {
        std::ostringstream line;
        line << "frontend_monitor ended (" << why << "): " << messages_ << " messages, " << relayed_
             << " relayed, answers aoa " << answers_["aoa"] << ", cl_aoa " << answers_["cl_aoa"] << ", hadm "
             << answers_["hadm"] << ", answer errors " << answer_errors_ << "; mean |error| phase distance "
             << fixed(hadm_distance_.mean_abs(), 3) << " m, rtt distance " << fixed(rtt_distance_.mean_abs(), 3)
             << " m, aoa " << fixed(aoa_angle_.mean_abs(), 2) << " deg, cl_aoa " << fixed(cl_aoa_angle_.mean_abs(), 2)
             << " deg";
        if (expected_)
            line << "; simulator announced " << expected_->aoa << " aoa, " << expected_->cl_aoa << " cl_aoa, "
                 << expected_->hadm << " hadm, " << expected_->non_raw << " relayed";
        print_line(line.str());
        if (settings_.summary_json.empty()) return;

        JsonText t;
        auto stats = [&](std::string_view name, const ErrorStats& s) {
            t.key(name).begin_object();
            t.count("count", s.count);
            t.member("mean_abs", s.mean_abs()).member("max_abs", s.max_abs).end_object();
        };
        t.begin_object().member("ended", why);
        t.count("messages", messages_);
        t.count("bytes", bytes_);
        // Seconds on the steady clock, not the time of day, so they compare only with steady
        // readings from the same machine. The value is 0 if no message arrived.
        t.member("last_message_s", std::chrono::duration<double>(last_message_.time_since_epoch()).count());
        t.count("relayed", relayed_);
        t.count("relayed_before_summary", relayed_before_summary_);
        t.count("raw_seen", raw_seen_);
        t.key("answers").begin_object();
        // Another feature would show up in answers_total alone, so that total can exceed the sum
        // of these three.
        for (const char* f : {"aoa", "cl_aoa", "hadm"}) t.count(f, answers_[f]);
        t.end_object();
        t.count("answers_total", answers_total_);
        t.count("answer_errors", answer_errors_);
        t.count("unmatched_answers", unmatched_);
        t.count("unreadable", unreadable_);
        t.member("summary_seen", expected_.has_value());
        // The key is written either way: null says that no readable summary came, as opposed to
        // announced counts of zero.
        t.key("expected");
        if (expected_) {
            t.begin_object();
            t.count("aoa", expected_->aoa);
            t.count("cl_aoa", expected_->cl_aoa);
            t.count("hadm", expected_->hadm);
            t.count("malformed", expected_->malformed);
            t.count("non_raw", expected_->non_raw);
            t.end_object();
        } else {
            t.null();
        }
        t.key("errors").begin_object();
        stats("hadm_distance_m", hadm_distance_);
        stats("rtt_distance_m", rtt_distance_);
        stats("aoa_angle_deg", aoa_angle_);
        stats("cl_aoa_angle_deg", cl_aoa_angle_);
        t.end_object().end_object();
        write_summary_file(settings_.summary_json, t.text(), "frontend_monitor");
    }

    Settings settings_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer retry_, tick_, deadline_;
    asio::signal_set signals_;
    beast::flat_buffer buffer_;
    bool terminal_;
    bool stopped_ = false;
    Clock::time_point started_, connected_, last_tick_, last_message_;
    std::uint64_t messages_ = 0, bytes_ = 0, relayed_ = 0, relayed_before_summary_ = 0, raw_seen_ = 0;
    std::uint64_t answers_total_ = 0, answer_errors_ = 0, unmatched_ = 0, unreadable_ = 0;
    std::uint64_t messages_at_tick_ = 0, answers_at_tick_ = 0;
    std::map<std::string, std::uint64_t> answers_;
    std::map<std::string, DeviceView> devices_;
    std::optional<Expected> expected_;
    std::string last_error_;
    ErrorStats hadm_distance_, rtt_distance_, aoa_angle_, cl_aoa_angle_;
};

// Options without a value are listed first, those with one second. A new option has to be entered
// here as well as in kUsage and Settings.
Settings read_settings(int argc, char** argv) {
    const Options o(argc, argv, kUsage, {"until-done", "plain", "quiet"},
                    {"port", "summary-json", "grace", "timeout", "connect-timeout"});
    Settings s;
    if (!o.has("port")) throw UsageError("--port is required");
    s.port = o.port("port", 0, false);
    s.summary_json = o.text("summary-json", "");
    s.until_done = o.has("until-done");
    s.grace_s = o.real("grace", 5.0);
    s.timeout_s = o.real("timeout", 0.0);
    s.connect_timeout_s = o.real("connect-timeout", 10.0);
    s.plain = o.has("plain");
    s.quiet = o.has("quiet");
    return s;
}

}  // namespace
}  // namespace webproxy::tools

int main(int argc, char** argv) {
    using namespace webproxy::tools;
    return run_peer<Monitor>("frontend_monitor", kUsage, argc, argv, read_settings);
}
