#include "app/start_up.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/service_notifier.hpp"
#include "core/console.hpp"
#include "links/engine_silence.hpp"
#include "links/event.hpp"
#include "links/origin_policy.hpp"
#include "links/text_queue.hpp"
#include "links/udp_client.hpp"
#include "links/udp_server.hpp"
#include "links/websocket_client.hpp"
#include "links/websocket_server.hpp"
#include "monitoring/metric_table.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/monitor_server.hpp"
#include "processing/capture/capture_end.hpp"
#include "processing/capture/capture_retention.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/router.hpp"

namespace webproxy {

namespace {

using namespace std::chrono_literals;

constexpr auto slice = 100ms;
// How long packets may go to the engine without an answer before the
// engine counts as silent.
constexpr auto engine_silence_threshold = 30s;

// Ends the process at once: background workers do not hold it up. Console
// lines are written unbuffered, so nothing is left to flush but stdio's own.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Texts pass between threads by the thousand a second, each in a block of
// its own that one thread takes and another frees: the heap's free top comes
// and goes by the megabyte. By default the allocator hands every free top
// above 128 KiB back to the system and faults the pages in again for the next
// texts (zeroed by the kernel), which cost more than the texts' relaying
// itself. It keeps up to kept_heap_top instead; blocks of mapped_block_size
// and more are mapped on their own and unmapped when freed, and the router
// gives back what a large raw result took (malloc_trim).
constexpr int kept_heap_top = 8 << 20;
constexpr int mapped_block_size = 4 << 20;

void keep_heap_for_texts() {
    ::mallopt(M_TRIM_THRESHOLD, kept_heap_top);
    ::mallopt(M_MMAP_THRESHOLD, mapped_block_size);
}

// What threads that are never joined use for as long as the process lasts:
// the stop-signal thread finishes the capture files (whose writers count into
// the counters and the capture folder's account) and tells the service
// manager; the capture folder is first counted on a thread of its own. Made
// once, and held by each of them as well as by start-up, so that it lasts
// whatever becomes of start-up's frame (an exception leaving main unwinds its
// locals while those threads run on).
struct ProcessWide {
    explicit ProcessWide(const Arguments& args);

    // Readiness, status and watchdog for systemd; none without its notification socket.
    const std::unique_ptr<ServiceNotifier> notifier;
    // Counters for the monitoring port and the service's status line; none
    // without either (no counting, thread or socket).
    const std::unique_ptr<Metrics> metrics;
    // The capture folder's account, for its limit or for whoever watches;
    // counted on a thread of its own, as a large folder takes a while.
    const std::unique_ptr<CaptureRetention> retention;
    CaptureWriters capture_writers;
};

ProcessWide::ProcessWide(const Arguments& args)
    : notifier(ServiceNotifier::from_environment()),
      metrics(args.monitor_port || notifier ? std::make_unique<Metrics>(program_version()) : nullptr),
      retention(args.raw_data_limit || metrics
                    ? std::make_unique<CaptureRetention>(CaptureFolder::beside_executable().path(),
                                                         args.raw_data_limit, metrics.get())
                    : nullptr),
      capture_writers(metrics.get(), retention.get()) {
    if (metrics) metrics->raw_data_limit(args.raw_data_limit.value_or(0));
}

// Interrupt, terminate and hang-up are taken by one thread of their own (every
// other thread has them blocked), so that a capture file being written is
// finished before the process ends.
void handle_stop_signals(const std::shared_ptr<ProcessWide>& process) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread([stop_signals, process] {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        if (process->notifier)
            process->notifier->stopping(std::string("stopping (SIG") + ::sigabbrev_np(sig) +
                                        "), finishing capture files");
        end_after_captures(process->capture_writers, 128 + sig);
    }).detach();
}

// Made with its missing parents; whatever already exists at the path is an
// error and is left as it is.
void create_lock_dir(const std::filesystem::path& lock_dir) {
    std::filesystem::path dir = lock_dir;
    if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // mkdir, not create_directories: an existing directory must be an error.
    if (!ec && ::mkdir(dir.c_str(), 0777) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) return;
    // An earlier run's directory is the usual cause: it stays when a proxy
    // ends, so that whoever started it sees it was ready.
    const std::string advice = ec == std::errc::file_exists
                                   ? " (an earlier run's? once no proxy uses it, remove it and start again)"
                                   : "";
    print_error_line("webproxy: error: cannot create lock directory '" + lock_dir.string() + "': " + ec.message() +
                     advice);
    end_process(1);
}

// What the status document tells of the command line.
Value command_line_summary(const Arguments& args) {
    Object ports;
    ports.set("webproxy_port_bk", Value(args.webproxy_port_bk));
    ports.set("webproxy_port_frnt", Value(args.webproxy_port_frnt));
    ports.set("raw_calc_port_out", Value(args.raw_calc_port_out));
    ports.set("raw_calc_port_in", Value(args.raw_calc_port_in));
    ports.set("monitor_port", Value(args.monitor_port.value_or(0)));
    Object summary;
    summary.set("ports", Value(std::move(ports)));
    summary.set("back_end", Value("ws://" + std::string(HOST) + ":" + std::to_string(args.webproxy_port_bk) + "/"));
    summary.set("configuration_file", Value(args.configuration_file));
    summary.set("capture_folder", Value(CaptureFolder::beside_executable().path().string()));
    summary.set("raw_data_limit", args.raw_data_limit ? Value(*args.raw_data_limit) : Value());
    summary.set("exit_on_back_end_loss", Value(args.exit_on_back_end_loss));
    return summary;
}

// What the service's status line tells, from the counters.
ServiceFigures service_figures(Metrics& metrics) {
    ServiceFigures service;
    service.backend_connected = metrics.value(Metric::backend_connected) != 0;
    service.frontends_connected = static_cast<std::int64_t>(metrics.value(Metric::frontends_connected));
    service.packets_sent = static_cast<std::int64_t>(metrics.total(Metric::packets_sent));
    service.health = metrics.health();
    return service;
}

// What the router produces: front-end texts, engine packets, console lines.
Outputs queue_outputs(TextQueue& webserverOutQueue, TextQueue& socketOutQueue, Events* events) {
    return Outputs{
        [&webserverOutQueue](std::string text) { webserverOutQueue.put(std::move(text)); },
        [&socketOutQueue](std::string text) { socketOutQueue.put(std::move(text)); },
        [](std::string line) { print_line(line); },
        events,
    };
}

}  // namespace

// The whole graph: two queues, the router that feeds them from the back end,
// four link workers (each a thread with its own event loop), the capture
// writers, the stop-signal thread and, under systemd, the service notifier.
void main(const Arguments& args) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed console pipe must not end the proxy
    keep_heap_for_texts();
    const auto process = std::make_shared<ProcessWide>(args);
    ServiceNotifier* const notifier = process->notifier.get();
    Metrics* const metrics = process->metrics.get();
    CaptureRetention* const retention = process->retention.get();
    CaptureWriters& capture_writers = process->capture_writers;
    if (retention) std::thread([process] { process->retention->seed(); }).detach();
    handle_stop_signals(process);

    Event wsClientEvent;
    TextQueue webserverOutQueue;
    TextQueue socketOutQueue;
    // Who may connect to the front-end server and the monitoring port.
    const OriginPolicy origin_policy(args.allow_origin);

    // Raw-result processing: only the back-end link's thread calls it.
    Router router(args.configuration_file, queue_outputs(webserverOutQueue, socketOutQueue, metrics),
                  capture_writers);

    // Packets sent and answers received -> a line when the engine falls silent, and when it answers again
    EngineSilence engine_silence(engine_silence_threshold);
    // engine answers -> webserverOutQueue
    UdpServer udp_server(HOST, args.raw_calc_port_in, webserverOutQueue, metrics, &engine_silence);
    // socketOutQueue -> engine
    UdpClient udp_client(HOST, args.raw_calc_port_out, socketOutQueue, metrics, &engine_silence);
    // back end -> router -> webserverOutQueue / socketOutQueue / capture writers
    WebSocketClient ws_client(
        HOST, args.webproxy_port_bk,
        [&router, events = metrics](std::string text) { route_message(router, events, std::move(text)); },
        wsClientEvent, metrics);
    // webserverOutQueue -> front ends
    WebSocketServer ws_server(HOST, args.webproxy_port_frnt, webserverOutQueue, origin_policy, metrics);
    // counters -> monitoring port
    std::unique_ptr<MonitorServer> monitor;
    if (args.monitor_port)
        monitor = std::make_unique<MonitorServer>(HOST, *args.monitor_port, *metrics, command_line_summary(args),
                                                  origin_policy, [&webserverOutQueue, retention](Metrics& figures) {
                                                      figures.queue_level(webserverOutQueue.size_and_bytes());
                                                      if (retention) retention->refresh();
                                                  });
    // Front ends are what the proxy is for: a port that cannot be listened
    // on ends it at once, before it connects to the back end or makes the
    // lock directory, with a status that a service manager acts on.
    if (!ws_server.listen()) {
        if (notifier) notifier->failed("cannot listen on " + std::string(HOST) + ":" +
                                       std::to_string(args.webproxy_port_frnt) + " for front ends");
        end_process(1);
    }
    // Without it the proxy runs on, deaf to the engine: the line, the
    // status line, /status and a gauge say so.
    udp_server.bind();
    udp_server.start();
    udp_client.start();
    ws_client.start();
    ws_server.start();
    if (monitor) monitor->start();
    if (notifier) {
        std::vector<Worker*> workers{&udp_server, &udp_client, &ws_client, &ws_server};
        if (monitor) workers.push_back(monitor.get());
        notifier->start([metrics] { return service_figures(*metrics); }, std::move(workers));
    }

    while (!wsClientEvent.wait_for(slice)) {
    }
    create_lock_dir(args.lock_dir);
    if (notifier) notifier->ready();
    while (!ws_server.wait_ended(slice)) {
        // The back-end link ends only once an open connection has ended: a
        // service manager restarts a proxy that ends, where it would leave
        // one running on without a back end.
        if (args.exit_on_back_end_loss && ws_client.wait_ended(0ms)) {
            print_error_line("- WebSocket Proxy Client Lost : the back-end connection has ended; exiting with status 1 "
                             "(--exit_on_back_end_loss)");
            if (notifier) notifier->stopping("stopping (the back-end connection has ended), finishing capture files");
            end_after_captures(capture_writers, 1);
        }
    }
    // The workers still run: the process ends here rather than unwinding them.
    if (notifier) notifier->stopping("stopping (the front-end server has ended), finishing capture files");
    end_after_captures(capture_writers, 0);
}

}  // namespace webproxy
