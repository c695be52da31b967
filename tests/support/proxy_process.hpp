#pragma once
// Runs a program (the proxy by default) as a child process for end-to-end
// tests: collects its standard output and standard error line by line on
// background threads and lets a test wait for a line or for the exit.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace webproxy::test {

using namespace std::chrono_literals;

enum class Stream { out, err, either };

struct ExitStatus {
    bool signaled = false;  // ended by a signal rather than by exit
    int code = 0;           // the exit status, or the signal's number

    bool exited_with(int status) const { return !signaled && code == status; }
};

// The proxy under test: this build's, or the one that the environment's
// WEBPROXY_TEST_BINARY names (the test command runs the end-to-end tests
// against its sanitized builds' proxies this way).
std::filesystem::path proxy_binary();

class ProxyProcess {
public:
    struct Options {
        std::filesystem::path binary = proxy_binary();
        std::filesystem::path working_dir;  // empty: the test's own
        // "NAME=value" entries added to the test's own environment, less
        // systemd's service variables (NOTIFY_SOCKET, WATCHDOG_*), which a
        // child gets only from here.
        std::vector<std::string> environment = {};
    };

    explicit ProxyProcess(std::vector<std::string> args) : ProxyProcess(std::move(args), Options{}) {}
    ProxyProcess(std::vector<std::string> args, Options options);
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;
    // Kills the process if it still runs and reaps it.
    ~ProxyProcess();

    pid_t pid() const { return pid_; }

    // True once a line holding substring has been printed (at any time,
    // before or during the wait) on the given stream.
    bool wait_for_line(std::string_view substring, std::chrono::milliseconds timeout = 5s,
                       Stream stream = Stream::either) const;
    // True once at least count lines holding substring have been printed.
    bool wait_for_lines(std::string_view substring, std::size_t count, std::chrono::milliseconds timeout = 5s,
                        Stream stream = Stream::either) const;
    std::size_t count_lines(std::string_view substring, Stream stream = Stream::either) const;

    std::vector<std::string> lines(Stream stream = Stream::out) const;
    // All lines of both streams, for failure messages.
    std::string transcript() const;

    void send_signal(int sig) const;
    // The exit status once the process has ended within timeout; by then
    // everything it printed has been collected.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 5s) const;
    // False once the process has ended (it may still be flushing its output).
    bool running() const;
    // A memory figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), -1 if none.
    long memory_kib(std::string_view field) const;

private:
    void read_lines(int fd, Stream stream);
    void reap();
    std::size_t count_locked(std::string_view substring, Stream stream) const;

    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    std::optional<ExitStatus> exit_;
    int open_streams_ = 2;
    std::vector<std::thread> threads_;
};

// A bundled peer of tools/ ("backend_simulator", "engine_standin",
// "frontend_monitor") as a child process.
std::unique_ptr<ProxyProcess> start_tool(const char* name, std::vector<std::string> args);

}  // namespace webproxy::test
