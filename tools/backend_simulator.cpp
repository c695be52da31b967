// Back-end simulator: a WebSocket server that plays a positioning back end
// for a scene of devices. To each connecting client (the proxy) it sends the
// enable acknowledgements, then rounds of traffic (truths, status reports,
// AoA and CL AoA chunks, HADM raw results of both roles, malformed raw
// results on request) at the chosen rate, then a summary, and closes. It can
// also replay a file of recorded messages, one per line, or a capture file of the proxy.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "formats/console.hpp"
#include "tools/common/capture_replay.hpp"
#include "tools/common/cli.hpp"
#include "tools/common/json_text.hpp"
#include "tools/common/traffic.hpp"
#include "tools/common/tool_main.hpp"

namespace webproxy::tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: backend_simulator [--port N] [--rate MEASUREMENTS_PER_S] [--duration S] [--rounds N] [--seed N]\n"
    "         [--scene FILE | --devices N --features aoa,cl_aoa,hadm --tone-config ID]\n"
    "         [--malformed-rate R] [--replay FILE] [--record FILE] [--write-config FILE [--save-raw yes|no]]\n"
    "         [--plain-twins] [--sessions N] [--summary-json FILE]\n"
    "  --rate 0 sends at full speed; --duration 0 runs until --rounds or Ctrl+C.\n"
    "  --plain-twins repeats the run's raw results renamed (RESULT_TWN) as relayed messages of the same sizes.\n"
    "  --replay plays a file of messages, one per line (as --record writes them), or a capture file of the\n"
    "  proxy (AoA, CL AoA or HADM .csv), at --rate messages per second.";

struct Settings {
    unsigned short port = 0;
    double rate = 20.0;  // measurements per second (replay: messages per second); 0: full speed
    double duration_s = 10.0;
    std::uint64_t rounds = 0;  // 0: no limit
    Scene scene;
    TrafficOptions traffic;
    std::string replay_file;
    std::string record_file;
    std::string summary_json;
    bool plain_twins = false;
    int sessions = 1;
};

struct Phase {
    std::string name;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    double start_s = 0;
    double end_s = 0;
};

double monotonic_seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Where the next messages come from: the scene generator or a replay file.
class Source {
public:
    virtual ~Source() = default;
    // The next batch, and how many measurements (or, replaying, messages) it stands for.
    virtual std::vector<std::string> next(int& weight) = 0;
    virtual bool exhausted() const = 0;
};

class SceneSource : public Source {
public:
    SceneSource(const Scene& scene, TrafficOptions options) : generator_(scene, options) {}
    std::vector<std::string> acks() { return generator_.acknowledgements(); }
    std::vector<std::string> next(int& weight) override {
        weight = generator_.measurements_per_round();
        ++rounds_;
        return generator_.next_round();
    }
    bool exhausted() const override { return false; }
    std::uint64_t rounds() const { return rounds_; }
    const TrafficGenerator& generator() const { return generator_; }

private:
    TrafficGenerator generator_;
    std::uint64_t rounds_ = 0;
};

// Replays a file: one recorded message per line (see --record), or a
// capture file of the proxy turned back into the messages it came from.
class ReplaySource : public Source {
public:
    explicit ReplaySource(const std::string& path) {
        if (is_capture_file(path)) {
            captured_ = messages_from_capture(path);
        } else {
            in_.open(path, std::ios::binary);
            if (!in_) throw UsageError("cannot open replay file " + path);
        }
    }
    std::vector<std::string> next(int& weight) override {
        weight = 1;
        std::string line;
        if (in_.is_open()) {
            while (std::getline(in_, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) break;
            }
            if (line.empty()) done_ = true;
        } else if (next_captured_ < captured_.size()) {
            line = std::move(captured_[next_captured_++]);
        } else {
            done_ = true;
        }
        if (done_) return {};
        (line.find("RESULT_RAW") == std::string::npos ? non_raw_ : raw_) += 1;
        return {std::move(line)};
    }
    bool exhausted() const override { return done_; }
    std::uint64_t raw() const { return raw_; }
    std::uint64_t non_raw() const { return non_raw_; }

private:
    std::ifstream in_;
    std::vector<std::string> captured_;
    std::size_t next_captured_ = 0;
    bool done_ = false;
    std::uint64_t raw_ = 0, non_raw_ = 0;
};

class Simulator;

// One connected client: sends the whole run, then the summary, then closes.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Simulator& simulator);
    void start();
    void stop_early() {
        stop_requested_ = true;
        timer_.cancel();
    }

private:
    void on_accept(beast::error_code ec);
    void pump();
    void write_next();
    void on_write(beast::error_code ec, std::size_t bytes);
    bool phase_over() const;
    void end_phase();
    TrafficCounts counts() const;
    void finish(const char* why);

    websocket::stream<beast::tcp_stream> ws_;
    Simulator& sim_;
    asio::steady_timer timer_;
    std::deque<std::string> pending_;
    std::unique_ptr<SceneSource> raw_source_;
    std::unique_ptr<SceneSource> twin_source_;
    std::unique_ptr<ReplaySource> replay_source_;
    Source* source_ = nullptr;
    std::vector<Phase> phases_;
    Clock::time_point phase_start_;
    double weight_sent_ = 0;  // measurements or messages handed out in this phase
    bool summary_queued_ = false;
    bool stop_requested_ = false;
    bool finished_ = false;
    std::string current_;
};

class Simulator {
public:
    Simulator(asio::io_context& io, Settings settings)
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

    const Settings& settings() const { return settings_; }
    void accept_again() {
        if (!stopping_) accept();
    }
    bool stopping() const { return stopping_; }
    void record(const std::string& text) {
        if (record_.is_open()) record_ << text << '\n';
    }

    void session_done(const std::vector<Phase>& phases, const TrafficCounts& counts,
                      const std::vector<std::uint64_t>& malformed_by_kind, const char* why) {
        report(phases, counts, malformed_by_kind, why);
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

    void report(const std::vector<Phase>& phases, const TrafficCounts& c,
                const std::vector<std::uint64_t>& malformed_by_kind, const char* why) {
        std::uint64_t messages = 0, bytes = 0;
        double seconds = 0;
        for (const auto& p : phases) {
            messages += p.messages;
            bytes += p.bytes;
            seconds += p.end_s - p.start_s;
        }
        std::ostringstream line;
        line << "backend_simulator sent " << messages << " messages (" << bytes << " bytes) in " << seconds << " s, "
             << why << ": acks " << c.acks << ", aoa " << c.aoa_measurements << " measurements (" << c.aoa_chunks
             << " chunks), cl_aoa " << c.cl_aoa_measurements << " measurements (" << c.cl_aoa_chunks << " chunks), hadm "
             << c.hadm_procedures << " procedures (" << c.hadm_messages << " messages), truths " << c.truths
             << ", statuses " << c.statuses << ", malformed " << c.malformed;
        if (c.malformed) {
            line << " (";
            bool first = true;
            for (int k = 0; k < kMalformedKinds; ++k) {
                if (!malformed_by_kind[k]) continue;
                line << (first ? "" : ", ") << malformed_name(static_cast<Malformed>(k)) << " " << malformed_by_kind[k];
                first = false;
            }
            line << ")";
        }
        line << ", plain twins " << c.plain_twins << ", replayed " << c.replayed;
        print_line(line.str());
        if (settings_.summary_json.empty()) return;

        JsonText t;
        t.begin_object();
        t.count("acks", c.acks);
        t.count("aoa_measurements", c.aoa_measurements);
        t.count("aoa_chunks", c.aoa_chunks);
        t.count("cl_aoa_measurements", c.cl_aoa_measurements);
        t.count("cl_aoa_chunks", c.cl_aoa_chunks);
        t.count("hadm_procedures", c.hadm_procedures);
        t.count("hadm_messages", c.hadm_messages);
        t.count("truths", c.truths);
        t.count("statuses", c.statuses);
        t.count("malformed", c.malformed);
        t.key("malformed_by_kind").begin_object();
        for (int k = 0; k < kMalformedKinds; ++k) t.count(malformed_name(static_cast<Malformed>(k)), malformed_by_kind[k]);
        t.end_object();
        t.count("plain_twins", c.plain_twins);
        t.count("replayed", c.replayed);
        t.count("non_raw", c.non_raw());
        t.count("messages", messages);
        t.count("bytes", bytes);
        t.member("ended", why);
        t.key("phases").begin_array();
        for (const auto& p : phases) {
            t.begin_object().member("name", p.name);
            t.count("messages", p.messages);
            t.count("bytes", p.bytes);
            t.member("start_s", p.start_s).member("end_s", p.end_s).end_object();
        }
        t.end_array().end_object();
        std::ofstream out(settings_.summary_json, std::ios::binary | std::ios::trunc);
        out << t.text();
    }

    Settings settings_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    std::weak_ptr<Session> session_;
    std::ofstream record_;
    int sessions_done_ = 0;
    bool stopping_ = false;
};

Session::Session(tcp::socket socket, Simulator& simulator)
    : ws_(std::move(socket)), sim_(simulator), timer_(ws_.get_executor()) {}

void Session::start() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.text(true);
    ws_.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
}

void Session::on_accept(beast::error_code ec) {
    if (ec) {
        print_error_line("backend_simulator: handshake failed: " + ec.message());
        return sim_.accept_again();
    }
    const auto& s = sim_.settings();
    if (!s.replay_file.empty()) {
        replay_source_ = std::make_unique<ReplaySource>(s.replay_file);
        source_ = replay_source_.get();
    } else {
        raw_source_ = std::make_unique<SceneSource>(s.scene, s.traffic);
        source_ = raw_source_.get();
        for (auto& ack : raw_source_->acks()) pending_.push_back(std::move(ack));
    }
    phase_start_ = Clock::now();
    phases_.push_back({"raw", 0, 0, monotonic_seconds(phase_start_), 0});
    pump();
}

bool Session::phase_over() const {
    const auto& s = sim_.settings();
    if (stop_requested_ || source_->exhausted()) return true;
    if (source_ == twin_source_.get()) return twin_source_->rounds() >= raw_source_->rounds();
    if (raw_source_ && s.rounds && raw_source_->rounds() >= s.rounds) return true;
    return s.duration_s > 0 && Clock::now() - phase_start_ >= std::chrono::duration<double>(s.duration_s);
}

TrafficCounts Session::counts() const {
    TrafficCounts c;
    if (raw_source_) c = raw_source_->generator().counts();
    if (twin_source_) {
        c.plain_twins = twin_source_->generator().counts().plain_twins;
        c.truths += twin_source_->generator().counts().truths;
        c.statuses += twin_source_->generator().counts().statuses;
    }
    if (replay_source_) {
        c.replayed = replay_source_->raw() + replay_source_->non_raw();
        c.replayed_non_raw = replay_source_->non_raw();
    }
    return c;
}

// Ends the current phase; starts the plain-twin phase when one is due.
void Session::end_phase() {
    phases_.back().end_s = monotonic_seconds(Clock::now());
    if (sim_.settings().plain_twins && !twin_source_ && raw_source_ && !stop_requested_) {
        auto options = sim_.settings().traffic;
        options.plain_twins = true;
        options.malformed_rate = 0;
        twin_source_ = std::make_unique<SceneSource>(sim_.settings().scene, options);
        source_ = twin_source_.get();
        weight_sent_ = 0;
        phase_start_ = Clock::now();
        phases_.push_back({"plain_twins", 0, 0, monotonic_seconds(phase_start_), 0});
        return;
    }
    pending_.push_back(summary_text(counts()));
    summary_queued_ = true;
}

// Refills the queue from the source, keeping to the rate, and writes.
void Session::pump() {
    if (finished_) return;
    if (pending_.empty()) {
        if (summary_queued_) {
            ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
                self->finish(self->stop_requested_ ? "interrupted" : "done");
            });
            return;
        }
        if (phase_over()) {
            end_phase();
            return pump();
        } else {
            const double rate = sim_.settings().rate;
            if (rate > 0) {
                const auto due = phase_start_ + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(weight_sent_ / rate));
                if (due > Clock::now()) {
                    timer_.expires_at(due);
                    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                        if (!ec || self->stop_requested_) self->pump();
                    });
                    return;
                }
            }
            int weight = 0;
            for (auto& text : source_->next(weight)) pending_.push_back(std::move(text));
            weight_sent_ += weight;
            if (pending_.empty()) return pump();
        }
    }
    write_next();
}

void Session::write_next() {
    current_ = std::move(pending_.front());
    pending_.pop_front();
    sim_.record(current_);
    ws_.async_write(asio::buffer(current_), beast::bind_front_handler(&Session::on_write, shared_from_this()));
}

void Session::on_write(beast::error_code ec, std::size_t bytes) {
    if (ec) {
        print_error_line("backend_simulator: the client went away: " + ec.message());
        if (!phases_.empty() && phases_.back().end_s == 0) phases_.back().end_s = monotonic_seconds(Clock::now());
        return finish("client gone");
    }
    ++phases_.back().messages;
    phases_.back().bytes += bytes;
    pump();
}

void Session::finish(const char* why) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    const auto c = counts();
    std::vector<std::uint64_t> malformed(kMalformedKinds, 0);
    if (raw_source_) malformed = raw_source_->generator().malformed_by_kind();
    sim_.session_done(phases_, c, malformed, why);
}

Settings read_settings(int argc, char** argv) {
    const Options o(argc, argv, kUsage, {"plain-twins"},
                    {"port", "rate", "duration", "rounds", "seed", "scene", "devices", "features", "tone-config",
                     "malformed-rate", "replay", "record", "write-config", "save-raw", "sessions", "summary-json"});
    Settings s;
    const auto port = o.integer("port", 0);
    if (port < 0 || port > 65535) throw UsageError("--port must be 0 to 65535");
    s.port = static_cast<unsigned short>(port);
    s.rate = o.real("rate", 20.0);
    s.duration_s = o.real("duration", 10.0);
    s.rounds = static_cast<std::uint64_t>(o.integer("rounds", 0));
    s.sessions = static_cast<int>(o.integer("sessions", 1));
    if (s.rate < 0 || s.duration_s < 0 || s.sessions < 1) throw UsageError("--rate, --duration and --sessions must not be negative");
    s.traffic.seed = static_cast<std::uint64_t>(o.integer("seed", 1));
    s.traffic.malformed_rate = o.real("malformed-rate", 0.0);
    if (s.traffic.malformed_rate < 0 || s.traffic.malformed_rate > 1) throw UsageError("--malformed-rate must be 0 to 1");
    if (o.has("scene")) {
        std::ifstream in(o.text("scene", ""), std::ios::binary);
        if (!in) throw UsageError("cannot read scene file " + o.text("scene", ""));
        std::stringstream text;
        text << in.rdbuf();
        s.scene = parse_scene(text.str());
    } else {
        s.scene = default_scene(static_cast<int>(o.integer("devices", 3)), split_list(o.text("features", "aoa,cl_aoa,hadm")),
                                static_cast<int>(o.integer("tone-config", 0)));
        if (s.scene.devices.empty()) throw UsageError("--devices must be at least 1");
    }
    // Scene time moves as at the chosen rate; at full speed as at 100 measurements per second.
    const int per_round = TrafficGenerator(s.scene, s.traffic).measurements_per_round();
    s.traffic.round_interval_s = per_round / (s.rate > 0 ? s.rate : 100.0);
    s.replay_file = o.text("replay", "");
    s.record_file = o.text("record", "");
    s.summary_json = o.text("summary-json", "");
    s.plain_twins = o.has("plain-twins");
    if (o.has("write-config")) {
        const std::string save = o.text("save-raw", "yes");
        std::ofstream out(o.text("write-config", ""), std::ios::binary | std::ios::trunc);
        out << proxy_configuration_text(s.scene, save == "yes");
        if (!out) throw UsageError("cannot write " + o.text("write-config", ""));
    }
    return s;
}

}  // namespace
}  // namespace webproxy::tools

int main(int argc, char** argv) {
    using namespace webproxy::tools;
    return run_peer<Simulator>("backend_simulator", kUsage, argc, argv, read_settings);
}
