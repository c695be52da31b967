// Engine stand-in: plays the raw-calculation engine. It receives analysis
// packets as UDP datagrams, estimates from each (HADM: distance from the
// phase slope of the I/Q across frequency, next to the packet's round-trip
// mean; AoA and CL AoA: the angle from the antenna phase steps) and answers
// each with one small JSON text sent to the proxy's engine-answer port.

#include <boost/asio.hpp>

#include <chrono>
#include <map>
#include <sstream>

#include "core/console.hpp"
#include "tools/common/cli.hpp"
#include "tools/common/engine_answers.hpp"
#include "tools/common/json_text.hpp"
#include "tools/common/summary_file.hpp"
#include "tools/common/tool_main.hpp"

namespace webproxy::tools {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: engine_standin --answer-port N [--port N] [--aoa-antennas N] [--aoa-spacing M] [--count-only]\n"
    "         [--summary-json FILE] [--quiet]\n"
    "  --port 0 (the default) picks a free port and prints it. --count-only counts packets without\n"
    "  estimating or answering, for throughput runs.";

struct Settings {
    unsigned short port = 0;
    unsigned short answer_port = 0;
    AoaArray array;
    bool count_only = false;
    bool quiet = false;
    std::string summary_json;
};

// Counts and answers packets on a single event loop. The next receive starts only after handle()
// has finished with the current packet, so one buffer is enough and the counters need no lock. The
// pending handlers hold this, so the object must stay in place while the loop runs.
class Engine {
public:
    // Members are initialised in the order of their declaration, so settings_ has to stay declared
    // first: the socket and the answer address read the ports from it after the parameter has been
    // moved away. The buffer of 65536 bytes is larger than any UDP payload, so no packet is cut
    // short.
    Engine(asio::io_context& io, Settings settings)
        : settings_(std::move(settings)),
          socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), settings_.port)),
          answer_to_(asio::ip::make_address("127.0.0.1"), settings_.answer_port),
          signals_(io, SIGINT, SIGTERM),
          buffer_(65536) {
        // Bursts of packets at full speed must not overflow the socket's queue.
        const int want = 32 * 1024 * 1024;
        // The forced variant may exceed the system's limit on receive buffers but needs a
        // privilege. Without it the ordinary option is used, which the system caps at that limit.
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
            socket_.set_option(asio::socket_base::receive_buffer_size(want));
    }

    void start() {
        // The port is read back from the socket, because with --port 0 the system has chosen it.
        print_line("engine_standin listening on 127.0.0.1:" + std::to_string(socket_.local_endpoint().port()) +
                   (settings_.count_only ? ", counting only"
                                         : ", answering to 127.0.0.1:" + std::to_string(settings_.answer_port)));
        // Closing the socket makes the pending receive finish with an error, and its handler then
        // starts no new one. With no work left, io.run() returns and the tool ends normally. The
        // report comes after the close, so its counts are final.
        signals_.async_wait([this](boost::system::error_code ec, int) {
            if (ec) return;
            socket_.close();
            report();
        });
        receive();
    }

private:
    // Keeps one receive pending at a time by calling itself from the handler. Answers go to the
    // fixed answer_to_, not back to the sender.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            handle(std::string_view(buffer_.data(), n));
            receive();
        });
    }

    static std::string feature_of(std::string_view packet) {
        // The feature is the packet's first member: {"feature": "aoa", ...
        const auto at = packet.find("\"feature\": \"");
        if (at == std::string_view::npos) return "unknown";
        // 12 is the length of the searched text, including its single space and the opening quote
        // of the value. For {"feature": "aoa", the match is at 1, so the value runs from 13 up to
        // the quote at 16.
        const auto start = at + 12;
        const auto end = packet.find('"', start);
        return end == std::string_view::npos ? "unknown" : std::string(packet.substr(start, end - start));
    }

    void handle(std::string_view packet) {
        // Taken before the estimation, so the time of an answer's calculation is not added to its
        // own packet's time stamp.
        const auto now = Clock::now();
        if (packets_ == 0) first_ = now;
        last_ = now;
        ++packets_;
        bytes_ += packet.size();
        ++by_feature_[feature_of(packet)];
        if (settings_.count_only) return;
        // packets_ has already been raised, so the first packet is passed on as number 1.
        const std::string answer = engine_answer_text(packet, packets_, settings_.array);
        // An answer that reports an error is still sent, so one packet can count under both
        // errors_ and answers_. With --quiet it is counted but not printed.
        if (answer.find("\"error\"") != std::string::npos) {
            ++errors_;
            if (!settings_.quiet) print_line("engine_standin: " + answer);
        }
        // With an error code the call does not throw, so a failed send is counted and the loop
        // goes on. An exception here would leave io.run() and end the tool.
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(answer), answer_to_, 0, ec);
        if (ec) ++send_failures_;
        else ++answers_;
    }

    void report() {
        // The span runs from the first packet to the last, without the idle time before and after.
        // A single packet gives 0 s.
        const double seconds = packets_ ? std::chrono::duration<double>(last_ - first_).count() : 0.0;
        std::ostringstream line;
        line << "engine_standin received " << packets_ << " packets (" << bytes_ << " bytes) in " << seconds << " s:";
        for (const auto& [feature, n] : by_feature_) line << " " << feature << " " << n;
        line << "; answers " << answers_ << ", estimation errors " << errors_ << ", send failures " << send_failures_;
        print_line(line.str());
        if (settings_.summary_json.empty()) return;
        JsonText t;
        t.begin_object();
        t.count("packets", packets_);
        t.count("bytes", bytes_);
        t.key("by_feature").begin_object();
        for (const auto& [feature, n] : by_feature_) t.count(feature, n);
        t.end_object();
        t.count("answers", answers_);
        t.count("errors", errors_);
        t.count("send_failures", send_failures_);
        // Seconds of the steady clock, which suit differences but are no calendar time. When no
        // packet came, both members are written as 0 in place of unset time points.
        const auto mono = [](Clock::time_point p) { return std::chrono::duration<double>(p.time_since_epoch()).count(); };
        t.member("first_packet_s", packets_ ? mono(first_) : 0.0).member("last_packet_s", packets_ ? mono(last_) : 0.0);
        t.end_object();
        write_summary_file(settings_.summary_json, t.text(), "engine_standin");
    }

    Settings settings_;
    udp::socket socket_;
    udp::endpoint answer_to_;
    udp::endpoint sender_;
    asio::signal_set signals_;
    std::vector<char> buffer_;
    std::uint64_t packets_ = 0, bytes_ = 0, answers_ = 0, errors_ = 0, send_failures_ = 0;
    std::map<std::string, std::uint64_t> by_feature_;
    Clock::time_point first_, last_;
};

Settings read_settings(int argc, char** argv) {
    const Options o(argc, argv, kUsage, {"count-only", "quiet"},
                    {"port", "answer-port", "aoa-antennas", "aoa-spacing", "summary-json"});
    Settings s;
    s.port = o.port("port", 0, true);
    s.count_only = o.has("count-only");
    s.quiet = o.has("quiet");
    // A run that only counts never sends, so it may do without an answer port.
    if (!s.count_only && !o.has("answer-port")) throw UsageError("--answer-port is required unless --count-only");
    s.answer_port = o.port("answer-port", 0, true);
    // The array's own defaults serve as fallbacks, so leaving out an option keeps its default
    // value.
    s.array.antennas = static_cast<int>(o.integer("aoa-antennas", s.array.antennas));
    s.array.spacing_m = o.real("aoa-spacing", s.array.spacing_m);
    // The angle comes from phase steps between antennas, which takes at least two of them and a
    // distance above 0.
    if (s.array.antennas < 2 || s.array.spacing_m <= 0) throw UsageError("the AoA array needs 2 or more antennas and a spacing");
    s.summary_json = o.text("summary-json", "");
    return s;
}

}  // namespace
}  // namespace webproxy::tools

// The exit status is 0 after a stop by signal, 2 for a wrong command line, and 1 for another
// exception, such as a port that is already in use.
int main(int argc, char** argv) {
    using namespace webproxy::tools;
    return run_peer<Engine>("engine_standin", kUsage, argc, argv, read_settings);
}
