// Relay throughput and latency: one process plays the back end (sending
// numbered, time-stamped texts as fast as the link takes them, or paced) and
// a front end (checking order, counting lost and doubled texts, measuring the
// time from send to receive). Each run goes several ways:
// - direct: one WebSocket hop from back end to front end, both written as
//   any Beast peer is (a write per text, a read per text);
// - ceiling: the same hop with a back end that writes ready-made frames in
//   batches of 64 KB and a front end that parses the frames itself from large
//   reads: about what the machine allows one hop, the stricter baseline;
// - proxy: through a webproxy process started for it, with the direct peers;
// - node: through a relay written in Node.js with the `ws` library
//   (bench/node_relay.js), with the direct peers: the proxy's row and this
//   one differ only in the relay. Skipped, with a line that says why, where
//   Node.js or its `ws` library is missing;
// - proxy+: through the proxy with the ceiling's peers, which keep the proxy
//   busy: its CPU per text is then its own work, not the cost of waking for
//   each text of a sender slower than itself.
//
// Usage: relay_bench [--quick] [--only=<row number, from 1>] [--paths=<path>,...]
// (--paths=direct,proxy,node: those paths only, in the usual order).
// WEBPROXY_BENCH_MONITOR=1 runs the proxy with its monitoring port watched;
// WEBPROXY_TEST_BINARY=<path> runs another proxy binary (an earlier build).
// The rate columns after the losses compare the relay's row (proxy, proxy+,
// node) with direct and ceiling; the CPU and page faults are the relay
// process's own.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/monitor_watch.hpp"
#include "links/websocket_frame.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/server_frames.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const auto loopback = asio::ip::make_address_v4("127.0.0.1");

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// "<sequence> <send time in ns> " then padding up to size.
std::string make_text(std::size_t sequence, std::size_t size) {
    std::string text = std::to_string(sequence) + " " + std::to_string(now_ns()) + " ";
    if (text.size() < size) text.append(size - text.size(), 'x');
    return text;
}

// The peers of a run (Beast peers, or the ceiling's batched ones) and
// whether the texts go through the proxy.
enum class Path { direct, ceiling, proxy, proxy_batched, node };

bool batched_peers(Path path) { return path == Path::ceiling || path == Path::proxy_batched; }

struct Run {
    std::size_t count = 0;
    std::size_t size = 0;
    double rate = 0;  // texts per second; 0: as fast as the link takes them
};

struct Result {
    std::size_t received = 0, lost = 0, doubled = 0, out_of_order = 0;
    double seconds = 0;
    double relay_cpu_s = 0;  // user + system time of the relay process (proxy, node) over the run
    double relay_faults = 0;  // minor page faults of the relay process over the run
    std::vector<std::int64_t> latencies_ns;

    double per_second() const { return seconds > 0 ? received / seconds : 0; }
    double percentile_us(double p) const {
        if (latencies_ns.empty()) return 0;
        auto sorted = latencies_ns;
        const auto k = static_cast<std::size_t>(p * (sorted.size() - 1));
        std::nth_element(sorted.begin(), sorted.begin() + k, sorted.end());
        return sorted[k] / 1000.0;
    }
};

// The ceiling's back end writes frames it made itself, 64 KB at a time when
// flat out (each text as it is due when paced).
void send_batched(websocket::stream<tcp::socket>& ws, const Run& run) {
    constexpr std::size_t batch_bytes = 64 * 1024;
    const auto start = Clock::now();
    const auto interval = run.rate > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / run.rate)) : 0ns;
    std::string batch;
    for (std::size_t i = 0; i < run.count; ++i) {
        if (run.rate > 0) std::this_thread::sleep_until(start + i * interval);
        batch += webproxy::test::text_frame(make_text(i, run.size));
        if (run.rate > 0 || batch.size() >= batch_bytes || i + 1 == run.count) {
            asio::write(ws.next_layer(), asio::buffer(batch));
            batch.clear();
        }
    }
}

void send_each(websocket::stream<tcp::socket>& ws, const Run& run) {
    const auto start = Clock::now();
    const auto interval = run.rate > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / run.rate)) : 0ns;
    for (std::size_t i = 0; i < run.count; ++i) {
        if (run.rate > 0) std::this_thread::sleep_until(start + i * interval);
        const std::string text = make_text(i, run.size);
        ws.write(asio::buffer(text));
    }
}

// The back end: accepts one WebSocket connection and sends the run's texts
// once the front end says it is ready.
void back_end(tcp::acceptor& acceptor, const Run& run, Path path, std::shared_future<void> front_end_ready,
              std::promise<void>& all_sent, std::shared_future<void> finished) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    acceptor.accept(ws.next_layer());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept();
    front_end_ready.wait();
    if (batched_peers(path))
        send_batched(ws, run);
    else
        send_each(ws, run);
    all_sent.set_value();
    finished.wait();
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
}

// Counts one received text into the result.
class Tally {
public:
    Tally(const Run& run, Result& result) : run_(run), result_(result), seen_(run.count) {
        result_.latencies_ns.reserve(run.count);
    }

    void add(std::string_view text) {
        const auto received_ns = now_ns();
        last_at_ = Clock::now();
        if (!first_at_) first_at_ = last_at_;
        std::size_t sequence = 0;
        std::int64_t sent_ns = 0;
        const auto space = text.find(' ');
        std::from_chars(text.data(), text.data() + space, sequence);
        std::from_chars(text.data() + space + 1, text.data() + text.size(), sent_ns);
        ++result_.received;
        if (sequence >= run_.count) return;
        if (seen_[sequence]) ++result_.doubled;
        seen_[sequence] = true;
        if (last_ && sequence < *last_) ++result_.out_of_order;
        last_ = sequence;
        result_.latencies_ns.push_back(received_ns - sent_ns);
    }

    void finish() {
        result_.lost = static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), false));
        if (first_at_) result_.seconds = std::chrono::duration<double>(last_at_ - *first_at_).count();
    }

private:
    const Run& run_;
    Result& result_;
    std::vector<bool> seen_;
    std::optional<std::size_t> last_;
    std::optional<Clock::time_point> first_at_;
    Clock::time_point last_at_;
};

// The ceiling's front end: large socket reads, frames parsed in place.
void receive_parsing(websocket::stream<tcp::socket>& ws, const Run& run, Tally& tally, Result& result) {
    std::vector<char> block(1 << 20);
    std::size_t held = 0;
    while (result.received < run.count) {
        beast::error_code ec;
        held += ws.next_layer().read_some(asio::buffer(block.data() + held, block.size() - held), ec);
        if (ec) break;
        std::size_t at = 0;
        for (;;) {
            const auto header = webproxy::decode_frame_header({block.data() + at, held - at});
            if (!header || held - at - header->size < header->length) break;
            tally.add(std::string_view(block.data() + at + header->size, static_cast<std::size_t>(header->length)));
            at += header->size + static_cast<std::size_t>(header->length);
        }
        std::memmove(block.data(), block.data() + at, held - at);
        held -= at;
        if (held == block.size()) block.resize(block.size() * 2);
    }
}

void receive_each(websocket::stream<tcp::socket>& ws, const Run& run, Tally& tally, Result& result) {
    beast::flat_buffer buffer;
    while (result.received < run.count) {
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) break;
        const auto data = buffer.data();
        tally.add(std::string_view(static_cast<const char*>(data.data()), data.size()));
        buffer.consume(buffer.size());
    }
}

// The front end: connects (trying until the server listens), then reads the
// run's texts or until its socket is shut down (by the watchdog in relay()).
Result front_end(unsigned short port, const Run& run, Path path, std::promise<void>& ready,
                 std::promise<int>& socket_fd) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    webproxy::test::poll_until([&] {
        beast::error_code ec;
        ws.next_layer().connect({loopback, port}, ec);
        if (ec) ws.next_layer().close(ec);
        return ws.next_layer().is_open();
    });
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    socket_fd.set_value(ws.next_layer().native_handle());
    ready.set_value();

    Result result;
    Tally tally(run, result);
    if (batched_peers(path))
        receive_parsing(ws, run, tally, result);
    else
        receive_each(ws, run, tally, result);
    tally.finish();
    return result;  // the connection is dropped, not closed: the back end does not read
}

// What a process has used so far, from /proc/<pid>/stat.
struct ProcessUse {
    double cpu_s = 0;   // user + system time
    double faults = 0;  // minor page faults
};

ProcessUse process_use(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    ProcessUse use;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 10) use.faults = std::stod(field);
        if (number >= 14) ticks += std::stod(field);
    }
    use.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return use;
}

// Node.js as the PATH finds it: "node", or "nodejs" as older Debian releases name it.
std::optional<std::filesystem::path> find_node() {
    const char* path = std::getenv("PATH");
    const std::string_view folders = path ? path : "/usr/bin:/bin";
    for (const char* name : {"node", "nodejs"}) {
        for (std::size_t at = 0; at <= folders.size();) {
            const std::size_t end = std::min(folders.find(':', at), folders.size());
            const auto candidate = std::filesystem::path(folders.substr(at, end - at)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            at = end + 1;
        }
    }
    return std::nullopt;
}

// The Node relay of a run, started as a client of the back end; or, when it
// cannot run here, why not.
struct NodeRelay {
    std::unique_ptr<webproxy::test::ProxyProcess> process;
    unsigned short port = 0;  // for the front ends
    std::string missing;
};

NodeRelay start_node_relay(unsigned short back_end_port) {
    const auto node = find_node();
    if (!node) return {nullptr, 0, "no Node.js (node or nodejs) on the PATH"};
    webproxy::test::ProxyProcess::Options options;
    options.binary = *node;
    auto process = std::make_unique<webproxy::test::ProxyProcess>(
        std::vector<std::string>{WEBPROXY_BENCH_DIR "/node_relay.js", std::to_string(back_end_port)}, options);
    constexpr std::string_view listening = "listening on 127.0.0.1:";
    if (!process->wait_for_line(listening, 10s, webproxy::test::Stream::out)) {
        process->wait_exit(1s);
        auto said = process->transcript();
        std::replace(said.begin(), said.end(), '\n', ' ');
        return {nullptr, 0, "the Node relay did not start: " + said};
    }
    unsigned short port = 0;
    for (const auto& line : process->lines())
        if (const auto at = line.find(listening); at != std::string::npos)
            std::from_chars(line.data() + at + listening.size(), line.data() + line.size(), port);
    return {std::move(process), port, {}};
}

// Node.js finds Debian's JavaScript libraries (node-ws among them) under
// /usr/share/nodejs by itself only when it is Debian's own build.
void add_debian_node_libraries() {
    const char* node_path = std::getenv("NODE_PATH");
    std::string folders = "/usr/share/nodejs";
    if (node_path && *node_path) folders += std::string(":") + node_path;
    ::setenv("NODE_PATH", folders.c_str(), 1);
}

// The relay's row (empty when its relay cannot run here: the reason is in
// missing).
std::optional<Result> relay(const Run& run, Path path, std::string& missing) {
    const bool through_proxy = path == Path::proxy || path == Path::proxy_batched;
    asio::io_context io;
    tcp::acceptor acceptor(io, {loopback, 0});
    const unsigned short back_end_port = acceptor.local_endpoint().port();
    std::optional<webproxy::test::TempDir> dir;
    std::optional<webproxy::test::ProxyProcess> proxy;
    NodeRelay node;
    webproxy::bench::MonitorWatch monitor;
    unsigned short front_end_port = back_end_port;
    if (path == Path::node) {
        node = start_node_relay(back_end_port);
        if (!node.process) {
            missing = node.missing;
            return std::nullopt;
        }
        front_end_port = node.port;
    }
    if (through_proxy) {
        dir.emplace();
        webproxy::test::ProxyPorts ports = webproxy::test::ProxyPorts::pick();
        ports.webproxy_port_bk = back_end_port;
        front_end_port = ports.webproxy_port_frnt;
        auto arguments = webproxy::test::proxy_arguments(ports, *dir / "configuration.json", *dir / "lock");
        for (auto& argument : monitor.arguments()) arguments.push_back(argument);
        proxy.emplace(arguments);
        monitor.start();
    }
    std::promise<void> ready, all_sent, finished;
    std::promise<int> front_end_fd;
    std::thread sender(back_end, std::ref(acceptor), std::cref(run), path, ready.get_future().share(),
                       std::ref(all_sent), finished.get_future().share());
    auto receiving = std::async(std::launch::async, front_end, front_end_port, std::cref(run), path, std::ref(ready),
                                std::ref(front_end_fd));
    // Whatever has not arrived a few seconds after the last send counts as lost.
    const pid_t relay_pid = proxy ? proxy->pid() : node.process ? node.process->pid() : 0;
    const ProcessUse before = relay_pid ? process_use(relay_pid) : ProcessUse{};
    all_sent.get_future().wait();
    if (receiving.wait_for(5s) == std::future_status::timeout)
        ::shutdown(front_end_fd.get_future().get(), SHUT_RDWR);
    Result result = receiving.get();
    if (relay_pid) {
        const ProcessUse after = process_use(relay_pid);
        result.relay_cpu_s = after.cpu_s - before.cpu_s;
        result.relay_faults = after.faults - before.faults;
    }
    finished.set_value();
    sender.join();
    proxy.reset();
    node.process.reset();
    return result;
}

void print_row(const char* label, const Run& run, const char* path, const Result& r, const Result* direct = nullptr,
               const Result* ceiling = nullptr) {
    const bool through_relay = direct != nullptr;
    std::printf("%-22s %-7s %12.0f %9.1f %9.1f %9.1f %6zu %6zu %6zu", label, path, r.per_second(),
                r.per_second() * run.size / 1e6, r.percentile_us(0.50), r.percentile_us(0.99), r.lost, r.doubled,
                r.out_of_order);
    const auto ratio = [&r](const Result* base) { return base && base->per_second() > 0 ? r.per_second() / base->per_second() : 0; };
    if (direct) std::printf("   %12.2f %13.2f", ratio(direct), ratio(ceiling));
    if (through_relay && r.received > 0)
        std::printf("   %16.2f %16.3f", r.relay_cpu_s / r.received * 1e6, r.relay_faults / r.received);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    bool quick = false;
    std::size_t only = 0;
    std::string paths = ",direct,ceiling,proxy,node,proxy+,";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--quick") quick = true;
        else if (argument.starts_with("--only=")) only = std::stoul(std::string(argument.substr(7)));
        else if (argument.starts_with("--paths=")) paths = "," + std::string(argument.substr(8)) + ",";
    }
    const std::size_t scale = quick ? 10 : 1;
    struct Named {
        const char* label;
        Run run;
    };
    const Named runs[] = {
        {"200 B, flat out", {200000 / scale, 200, 0}},
        {"16 KB, flat out", {20000 / scale, 16 * 1024, 0}},
        {"200 B, 10,000/s", {30000 / scale, 200, 10000}},
        {"16 KB, 2,000/s", {20000 / scale, 16 * 1024, 2000}},
    };
    add_debian_node_libraries();
    std::string node_missing;  // once the Node relay could not start, it is not tried again
    std::printf("%-22s %-7s %12s %9s %9s %9s %6s %6s %6s   %12s %13s   %s %s\n", "run", "path", "messages/s", "MB/s",
                "p50 us", "p99 us", "lost", "dup", "order", "relay/direct", "relay/ceiling", "relay CPU us/msg",
                "page faults/msg");
    std::size_t row = 0;
    for (const auto& [label, run] : runs) {
        if (only != 0 && ++row != only) continue;
        // The relays' rows follow the baselines', the proxy's and the Node
        // relay's one after the other with the same peers.
        Result direct, ceiling;
        const auto wanted = [&paths](const char* name) { return paths.find("," + std::string(name) + ",") != std::string::npos; };
        const auto measure = [&](const char* name, Path path) {
            if (!wanted(name)) return;
            const auto result = relay(run, path, node_missing);
            if (!result) {
                std::printf("node row skipped: %s\n", node_missing.c_str());
                return;
            }
            const bool baseline = path == Path::direct || path == Path::ceiling;
            print_row(label, run, name, *result, baseline ? nullptr : &direct, baseline ? nullptr : &ceiling);
            if (path == Path::direct) direct = *result;
            if (path == Path::ceiling) ceiling = *result;
        };
        measure("direct", Path::direct);
        measure("ceiling", Path::ceiling);
        measure("proxy", Path::proxy);
        if (node_missing.empty()) measure("node", Path::node);
        measure("proxy+", Path::proxy_batched);
    }
    return 0;
}
