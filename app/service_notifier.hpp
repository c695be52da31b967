#pragma once
// Telling systemd how the proxy is doing, through the notification socket that
// a service of type notify is given (NOTIFY_SOCKET): READY=1 once the lock
// directory exists, a STATUS= line for "systemctl status", STOPPING=1 when a
// stop begins and, when systemd asks for them (WATCHDOG_USEC), watchdog pings
// only while every worker's event loop answers. A proxy started without
// NOTIFY_SOCKET has no notifier: nothing is counted, sent or started for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "monitoring/health.hpp"

namespace webproxy {

class Worker;

// What the status line tells.
struct ServiceFigures {
    bool backend_connected = false;
    std::int64_t frontends_connected = 0;
    std::int64_t packets_sent = 0;  // since start
    Health health;                  // the proxy's verdict on itself
};

// Such as "back end connected; 2 front ends; 118 packets sent in the last
// minute" while all is well; otherwise the verdict and its reasons come
// first ("degraded: engine silent: ...; back end connected; ..."), and a
// back end that is not connected is told among them.
std::string status_line(const ServiceFigures& figures, std::int64_t packets_last_minute);

// Whether the workers' event loops answer: each round posts a no-op to every
// loop, and the round is answered once each loop has run it. A worker that has
// ended (a back end gone for good, a port that could not be bound) counts as
// answering: its loop is gone, not stuck.
class LoopWatch {
public:
    explicit LoopWatch(std::vector<Worker*> workers);
    // True when the last round has been answered, and then posts the next one.
    bool answered_then_probe();

private:
    struct Watched {
        Worker* worker;
        std::shared_ptr<std::atomic<std::uint64_t>> answered;  // the last round the loop ran
    };
    std::vector<Watched> watched_;
    std::uint64_t round_ = 0;
};

class ServiceNotifier {
public:
    using Figures = std::function<ServiceFigures()>;

    // A notifier when the process was started with NOTIFY_SOCKET, else none.
    static std::unique_ptr<ServiceNotifier> from_environment();

    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;
    ~ServiceNotifier();

    // Starts the thread that keeps the status line up to date and sends the
    // watchdog pings; figures is called on it. Call once, after the workers
    // have started.
    void start(Figures figures, std::vector<Worker*> workers);
    void ready();
    // Why the process ends before it is ready (the status line).
    void failed(std::string_view why);
    // The status line is not updated any more.
    void stopping(std::string_view why);

private:
    explicit ServiceNotifier(std::chrono::microseconds watchdog);
    void run(const std::stop_token& stop, const Figures& figures, LoopWatch& loops);

    const std::chrono::microseconds watchdog_;  // zero: systemd wants no pings
    std::atomic<bool> stopping_{false};
    std::jthread thread_;
};

}  // namespace webproxy
