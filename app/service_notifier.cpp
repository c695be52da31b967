/*
 * Keeps systemd told of the proxy's state from a thread of its own. Each pass of run fetches the
 * figures, sends the status line if its text changed, and pings the watchdog if LoopWatch finds
 * that the workers' loops have answered. The one-off messages are sent on the caller's thread;
 * failed and stopping also set the atomic stopping_, after which run leaves the status alone but
 * goes on pinging.
 */
#include "app/service_notifier.hpp"

#include <systemd/sd-daemon.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "links/worker.hpp"

namespace webproxy {

namespace {

using namespace std::chrono_literals;

std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// sd_notify does nothing when NOTIFY_SOCKET is unset; a failed send is not
// worth a console line (systemd then sees no readiness or pings, and acts).
void notify(const std::string& state) { ::sd_notify(0, state.c_str()); }

}  // namespace

std::string status_line(const ServiceFigures& figures, std::int64_t packets_last_minute) {
    std::string line;
    if (figures.health.state != HealthState::ok) {
        line = std::string(name_of(figures.health.state)) + ":";
        for (std::size_t i = 0; i < figures.health.reasons.size(); ++i)
            line += (i ? "; " : " ") + figures.health.reasons[i];
        line += "; ";
    }
    if (figures.backend_connected)
        line += "back end connected; ";
    else if (figures.health.state == HealthState::ok)
        line += "back end not connected; ";  // not told by the verdict
    return line + counted(figures.frontends_connected, "front end", "front ends") + "; " +
           counted(packets_last_minute, "packet", "packets") + " sent in the last minute";
}

// The counters are shared with the posted handlers, so a late handler still has a valid one after
// the LoopWatch is gone. The workers are plain pointers and must outlive it.
LoopWatch::LoopWatch(std::vector<Worker*> workers) {
    for (Worker* worker : workers) watched_.push_back({worker, std::make_shared<std::atomic<std::uint64_t>>(0)});
}

bool LoopWatch::answered_then_probe() {
    // Counters and round_ start at 0, so the first call passes and posts round 1. While a live
    // worker lags, nothing new is posted, so probes do not pile up in a stuck loop.
    for (const auto& watched : watched_)
        if (watched.answered->load() < round_ && watched.worker->alive()) return false;
    ++round_;
    for (const auto& watched : watched_)
        boost::asio::post(watched.worker->event_loop(),
                          [answered = watched.answered, round = round_] { answered->store(round); });
    return true;
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::from_environment() {
    if (!std::getenv("NOTIFY_SOCKET")) return nullptr;
    std::uint64_t usec = 0;
    // The result is positive only when pings are wanted; zero and errors both turn them off.
    if (::sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
    return std::unique_ptr<ServiceNotifier>(new ServiceNotifier(std::chrono::microseconds(usec)));
}

ServiceNotifier::ServiceNotifier(std::chrono::microseconds watchdog) : watchdog_(watchdog) {}

// thread_ is the last member, so it is destroyed first, while the members that run uses still
// exist.
ServiceNotifier::~ServiceNotifier() = default;  // the thread is asked to stop and joined

void ServiceNotifier::start(Figures figures, std::vector<Worker*> workers) {
    thread_ = std::jthread([this, figures = std::move(figures), workers = std::move(workers)](std::stop_token stop) {
        LoopWatch loops(workers);
        run(stop, figures, loops);
    });
}

void ServiceNotifier::ready() { notify("READY=1"); }

void ServiceNotifier::failed(std::string_view why) {
    stopping_ = true;
    notify("STATUS=" + std::string(why));
}

void ServiceNotifier::stopping(std::string_view why) {
    stopping_ = true;
    notify("STOPPING=1\nSTATUS=" + std::string(why));
}

// Several times per watchdog period (pings go at half of it, as systemd
// advises), and at least once a second for the status line.
void ServiceNotifier::run(const std::stop_token& stop, const Figures& figures, LoopWatch& loops) {
    // A watchdog period of 2 s gives a tick of 500 ms; from 4 s up it stays at 1 s.
    const auto tick = watchdog_ > 0us ? std::min<std::chrono::microseconds>(1s, watchdog_ / 4) : 1s;
    LastMinuteCount packets;
    std::string status;
    // One period back, so that the first answered round pings at once.
    auto last_ping = std::chrono::steady_clock::now() - watchdog_;
    std::mutex mutex;
    std::condition_variable_any stopped;
    while (!stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (!stopping_) {
            const ServiceFigures figures_now = figures();
            const std::string line = status_line(figures_now, packets.add(now, figures_now.packets_sent));
            if (line != status) notify("STATUS=" + (status = line));
        }
        // The order matters: without a watchdog no probe is posted, and with one the loops are
        // probed on each tick, not only when a ping is due.
        if (watchdog_ > 0us && loops.answered_then_probe() && now - last_ping >= watchdog_ / 2) {
            notify("WATCHDOG=1");
            last_ping = now;
        }
        std::unique_lock lock(mutex);
        // Nothing notifies this condition: the wait ends after a tick, or early when a stop is
        // requested, so the destructor's join is not held up for a tick.
        stopped.wait_for(lock, stop, tick, [] { return false; });
    }
}

}  // namespace webproxy
