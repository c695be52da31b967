// End-to-end throughput of the proxy, driven by the bundled peers at full
// speed: backend_simulator -> webproxy -> engine_standin (counting only) and
// -> frontend_monitor. Each case runs two phases on one proxy process: the
// raw phase (the scene's raw results, assembled and analysed by the proxy)
// and then the plain phase (the very same texts with "RESULT_RAW" renamed,
// which the proxy relays as ordinary messages of the same sizes). The
// proxy's CPU time and memory are sampled from /proc while it runs.
//
// WEBPROXY_BENCH_ROUNDS sets the rounds per phase (7000 by default: with
// three devices about one million messages in each phase).
// WEBPROXY_BENCH_MONITOR=1 runs the proxy with its monitoring port watched.
// WEBPROXY_TEST_BINARY runs another proxy binary (a copy of an earlier
// build, say) instead of the one built here, for before/after runs.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/monitor_watch.hpp"
#include "core/console.hpp"
#include "formats/json_reader.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using webproxy::Value;
using namespace std::chrono_literals;

// Seconds on the steady clock. The phase times read from the peers' reports are looked up directly
// among the sampler's times, so both must count from the same epoch.
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// CPU time and resident memory of a process over time, from /proc.
class ProcSampler {
public:
    // Sampling begins at construction and goes on in a thread of its own until the destructor, or
    // until the process's /proc entry is gone.
    explicit ProcSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    // The join can wait out one 20 ms sleep, since the flag is looked at once per round.
    ~ProcSampler() {
        done_ = true;
        thread_.join();
    }
    // cpu_s is cumulative user plus system time, so the cost of a stretch of the run is the
    // difference of two lookups.
    struct Sample {
        double t, cpu_s, rss_mb;
    };
    // CPU seconds used up to time t, interpolated linearly between the two samples around it. With
    // samples (10.00 s, 1.000) and (10.02 s, 1.016), t = 10.005 gives 1.000 + 0.016 * 0.005 / 0.02
    // = 1.004. Times outside the sampled range get the nearest end's value, and no samples at all
    // give 0.
    double cpu_at(double t) const {
        std::lock_guard lock(mutex_);
        if (samples_.empty()) return 0;
        // This return also guarantees a predecessor in the loop below: there a.t < t <= b.t, so
        // the divisor is never zero.
        if (t <= samples_.front().t) return samples_.front().cpu_s;
        for (std::size_t k = 1; k < samples_.size(); ++k)
            if (samples_[k].t >= t) {
                const auto& a = samples_[k - 1];
                const auto& b = samples_[k];
                return a.cpu_s + (b.cpu_s - a.cpu_s) * (t - a.t) / (b.t - a.t);
            }
        return samples_.back().cpu_s;
    }
    // Memory is not interpolated: the first sample at or after t counts, or the last one when t
    // lies beyond them all.
    double rss_at(double t) const {
        std::lock_guard lock(mutex_);
        for (const auto& s : samples_)
            if (s.t >= t) return s.rss_mb;
        return samples_.empty() ? 0 : samples_.back().rss_mb;
    }
    double peak_mb() const { return peak_mb_; }

private:
    void run() {
        // The kernel reports CPU time in clock ticks; at 100 ticks per second, 250 ticks are 2.5
        // s.
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        while (!done_) {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The command name stands in parentheses and may itself hold spaces or parentheses, so
            // fields are counted from the last one. A process that is gone leaves the text empty,
            // which ends the sampling.
            const auto close = text.rfind(')');
            if (close == std::string::npos) break;
            std::istringstream fields(text.substr(close + 2));
            std::string f;
            double utime = 0, stime = 0;
            // Skipping ") " makes the first word read field 3 of the stat line, so k follows the
            // kernel's own numbering: 14 is user time, 15 system time.
            for (int k = 3; k <= 15 && fields >> f; ++k) {
                if (k == 14) utime = std::stod(f);
                if (k == 15) stime = std::stod(f);
            }
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            double rss_kb = 0, hwm_kb = 0;
            // Both keys are six characters long; stod skips the blanks after them and stops before
            // the unit, kB.
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("VmRSS:")) rss_kb = std::stod(line.substr(6));
                if (line.starts_with("VmHWM:")) hwm_kb = std::stod(line.substr(6));
            }
            {
                // Held only for the append, so that lookups never wait for the reading of /proc.
                std::lock_guard lock(mutex_);
                samples_.push_back({now_s(), (utime + stime) / tick, rss_kb / 1024.0});
            }
            // The kernel's own high-water mark also catches peaks between two samples. Only this
            // thread writes the value, so a separate load and store lose nothing; a status without
            // the line counts as 0 and keeps the earlier peak.
            peak_mb_ = std::max(peak_mb_.load(), hwm_kb / 1024.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pid_t pid_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    std::atomic<double> peak_mb_{0};
    std::atomic<bool> done_{false};
    // Declared last so that the mutex, the samples and the flags exist before the thread starts to
    // use them.
    std::thread thread_;
};

Value read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return webproxy::parse_json(text.str());
}

struct Case {
    const char* name;
    const char* features;
    int tone_config;
};
// The benchmark's argument is an index into this table.
constexpr Case kCases[] = {{"aoa+cl_aoa chunks", "aoa,cl_aoa", 0},
                           {"hadm raw results", "hadm", 0},
                           {"mixed scene", "aoa,cl_aoa,hadm", 7}};

// One iteration is one whole run: peers, proxy and monitor are started, the simulator's two phases
// run to their end, and the rates are worked out from the three JSON reports and the sampler's
// series.
void BM_EndToEnd(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const char* rounds_env = std::getenv("WEBPROXY_BENCH_ROUNDS");
    const std::string rounds = rounds_env ? rounds_env : "7000";
    // The process id keeps benchmarks running side by side apart; leftovers under the same name
    // are cleared first.
    const fs::path dir = fs::temp_directory_path() / ("webproxy-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    for (auto _ : state) {
        const auto ports = webproxy::test::ProxyPorts::pick();
        const auto engine = webproxy::test::start_tool(
            "engine_standin", {"--port", std::to_string(ports.raw_calc_port_out), "--count-only", "--summary-json",
                               (dir / "engine.json").string()});
        const auto simulator = webproxy::test::start_tool(
            "backend_simulator",
            {"--port", std::to_string(ports.webproxy_port_bk), "--rate", "0", "--duration", "0", "--rounds", rounds,
             "--features", c.features, "--tone-config", std::to_string(c.tone_config), "--plain-twins",
             "--write-config", (dir / "webproxy.json").string(), "--save-raw", "no", "--summary-json",
             (dir / "simulator.json").string()});
        // The proxy is started only once both peers have reported that they listen.
        if (!engine->wait_for_line("listening", 5s) || !simulator->wait_for_line("listening", 5s)) {
            state.SkipWithError("the peers did not start");
            return;
        }
        webproxy::bench::MonitorWatch monitor_watch;
        std::vector<std::string> arguments =
            webproxy::test::proxy_arguments(ports, dir / "webproxy.json", dir / "lock");
        // The monitoring arguments have to be on the command line before the proxy starts; the
        // watch itself begins after.
        for (auto& argument : monitor_watch.arguments()) arguments.push_back(argument);
        webproxy::test::ProxyProcess proxy(arguments);
        monitor_watch.start();
        ProcSampler sampler(proxy.pid());
        const auto monitor = webproxy::test::start_tool(
            "frontend_monitor", {"--port", std::to_string(ports.webproxy_port_frnt), "--quiet", "--until-done",
                                 "--grace", "2", "--summary-json", (dir / "monitor.json").string()});
        if (!simulator->wait_exit(1800s) || !monitor->wait_exit(120s)) {
            state.SkipWithError("the run did not finish");
            return;
        }
        // The engine is stopped by signal and waited for before its report is read.
        engine->send_signal(SIGTERM);
        engine->wait_exit(10s);
        // Taken before the interrupt, so the proxy's shutdown is not part of it.
        const double peak_mb = sampler.peak_mb();
        proxy.send_signal(SIGINT);
        proxy.wait_exit(10s);

        const Value sim = read_json(dir / "simulator.json");
        const Value eng = read_json(dir / "engine.json");
        const Value mon = read_json(dir / "monitor.json");
        const auto& raw = sim["phases"].as_array().at(0);
        const auto& plain = sim["phases"].as_array().at(1);
        // A phase lasts until its last message has come out of the proxy.
        const double raw_start = raw["start_s"].as_double();
        // If sending runs from 100.0 to 112.0 s and the engine's last packet comes at 112.5 s, the
        // phase lasts 12.5 s.
        const double raw_end = std::max(raw["end_s"].as_double(), eng["last_packet_s"].as_double());
        const double plain_start = plain["start_s"].as_double();
        // Plain messages come out at the front end, so here the monitor's last message counts
        // instead of the engine's.
        const double plain_end = std::max(plain["end_s"].as_double(), mon["last_message_s"].as_double());
        const double raw_s = raw_end - raw_start, plain_s = plain_end - plain_start;
        const double raw_messages = static_cast<double>(raw["messages"].as_int64());
        const double plain_messages = static_cast<double>(plain["messages"].as_int64());
        const double raw_rate = raw_messages / raw_s, plain_rate = plain_messages / plain_s;
        // Microseconds per message: 20 CPU seconds over 1,000,000 messages give 20.
        const double raw_cpu_us = (sampler.cpu_at(raw_end) - sampler.cpu_at(raw_start)) / raw_messages * 1e6;
        const double plain_cpu_us = (sampler.cpu_at(plain_end) - sampler.cpu_at(plain_start)) / plain_messages * 1e6;
        // The number of packets expected at the engine, one for each measurement or procedure;
        // packets_lost is this less what the engine counted.
        const std::int64_t measurements = sim["aoa_measurements"].as_int64() + sim["cl_aoa_measurements"].as_int64() +
                                          sim["hadm_procedures"].as_int64();

        // Only the two phases are timed, not the starting and stopping of the processes.
        state.SetIterationTime(raw_s + plain_s);
        state.counters["raw_msgs_per_s"] = raw_rate;
        state.counters["plain_msgs_per_s"] = plain_rate;
        state.counters["raw_to_plain"] = raw_rate / plain_rate;
        state.counters["aoa_meas_per_s"] = static_cast<double>(sim["aoa_measurements"].as_int64() + sim["cl_aoa_measurements"].as_int64()) / raw_s;
        state.counters["hadm_proc_per_s"] = static_cast<double>(sim["hadm_procedures"].as_int64()) / raw_s;
        state.counters["raw_cpu_us_per_msg"] = raw_cpu_us;
        state.counters["plain_cpu_us_per_msg"] = plain_cpu_us;
        state.counters["peak_rss_mb"] = peak_mb;
        state.counters["packets_lost"] = static_cast<double>(measurements - eng["packets"].as_int64());

        char line[512];
        std::snprintf(line, sizeof line,
                      "%s: raw %.0f msgs in %.2f s = %.0f msgs/s (%.0f AoA+CL AoA measurements/s, %.0f HADM "
                      "procedures/s, %.1f us CPU/msg); plain %.0f msgs in %.2f s = %.0f msgs/s (%.1f us CPU/msg); "
                      "ratio %.2f; avg raw msg %.0f B; RSS %.1f MB at 25%% of the raw phase, %.1f MB at 50%%, %.1f MB at "
                      "75%%, %.1f MB at its end, peak %.1f MB; packets %lld of %lld",
                      c.name, raw_messages, raw_s, raw_rate,
                      static_cast<double>(sim["aoa_measurements"].as_int64() + sim["cl_aoa_measurements"].as_int64()) / raw_s,
                      static_cast<double>(sim["hadm_procedures"].as_int64()) / raw_s, raw_cpu_us, plain_messages, plain_s,
                      plain_rate, plain_cpu_us, raw_rate / plain_rate,
                      static_cast<double>(raw["bytes"].as_int64()) / raw_messages,
                      sampler.rss_at(raw_start + 0.25 * raw_s), sampler.rss_at(raw_start + 0.5 * raw_s),
                      sampler.rss_at(raw_start + 0.75 * raw_s), sampler.rss_at(raw_end), peak_mb,
                      static_cast<long long>(eng["packets"].as_int64()), static_cast<long long>(measurements));
        webproxy::print_line(line);
    }
    fs::remove_all(dir);
}

// The range must match the indexes of kCases. The iteration count is fixed at one because each is
// a complete run, and the time reported is the one set by hand.
BENCHMARK(BM_EndToEnd)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
