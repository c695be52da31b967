#pragma once
// For measuring what the monitoring port costs: with WEBPROXY_BENCH_MONITOR=1
// the benchmarks start the proxy with --monitor_port, and while it runs a
// dashboard connection takes its live snapshots and /metrics and /status are
// fetched once a second, as a Prometheus server and a script would.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_front_end.hpp"

namespace webproxy::bench {

class MonitorWatch {
public:
    static bool wanted() {
        const char* setting = std::getenv("WEBPROXY_BENCH_MONITOR");
        return setting && std::string_view(setting) != "" && std::string_view(setting) != "0";
    }

    MonitorWatch() : port_(wanted() ? test::free_tcp_port() : 0) {}
    MonitorWatch(const MonitorWatch&) = delete;
    MonitorWatch& operator=(const MonitorWatch&) = delete;
    ~MonitorWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The options to add to the proxy's command line (none when not wanted).
    std::vector<std::string> arguments() const {
        if (!port_) return {};
        return {"--monitor_port", std::to_string(port_)};
    }

    // Starts watching once the proxy runs.
    void start() {
        if (!port_) return;
        thread_ = std::thread([this] {
            if (!test::http_get_when_up(port_, "/status", std::chrono::seconds(10))) return;
            test::TestFrontEnd dashboard(port_, std::chrono::seconds(5), "/live");
            while (!stop_) {
                test::http_get(port_, "/metrics");
                test::http_get(port_, "/status");
                ++scrapes_;
                dashboard.receive_all(std::chrono::milliseconds(1000));
            }
        });
    }

    int scrapes() const { return scrapes_; }

private:
    unsigned short port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> scrapes_{0};
    std::thread thread_;
};

}  // namespace webproxy::bench
