/*
 * Spawns a child with its standard output and error tied to two pipes and gathers what it prints
 * as lines. The constructor starts three threads: a reader for each pipe and one that waits for
 * the child's end. They store lines, exit status and the count of open streams under one mutex and
 * notify one condition variable, on which the waiting methods test their conditions. The
 * destructor ends the child first, then joins the threads.
 */
#include "tests/support/proxy_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace webproxy::test {

namespace {

// Plain descriptors that close nothing by themselves: the constructor closes the write ends, and
// read_lines the read end handed to it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec, so no other child keeps a copy of the write end open
    // and the reader sees the end of the stream when this child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {fds[0], fds[1]};
}

// The test's environment without what systemd gives a service of its own,
// then the entries asked for.
std::vector<std::string> child_environment(const std::vector<std::string>& added) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("NOTIFY_SOCKET=") || text.starts_with("WATCHDOG_")) continue;
        entries.emplace_back(text);
    }
    entries.insert(entries.end(), added.begin(), added.end());
    return entries;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged until
// posix_spawn returns. The closing null marks the end of the array for it.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::size_t count_matching(const std::vector<std::string>& lines, std::string_view substring) {
    std::size_t count = 0;
    for (const auto& line : lines)
        if (line.find(substring) != std::string::npos) ++count;
    return count;
}

}  // namespace

ProxyProcess::ProxyProcess(std::vector<std::string> args, Options options) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order added, so both copies are made before the closing from descriptor 3
    // up removes the pipe ends themselves. A copy made by dup2 lacks close-on-exec and so outlives
    // the exec.
    posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    // The test's own sockets (test back ends, listeners) must not live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<std::string> argv_text;
    argv_text.push_back(options.binary.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers_to(argv_text);
    std::vector<std::string> environment_text = child_environment(options.environment);
    std::vector<char*> environment = pointers_to(environment_text);

    const int rc = ::posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), environment.data());
    // The parent's write ends are closed next, whether or not the spawn worked: while one stayed
    // open, the readers would never see an end of file and the destructor's join would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out.write_end);
    ::close(err.write_end);
    if (rc != 0) {
        ::close(out.read_end);
        ::close(err.read_end);
        // posix_spawn returns its error number rather than setting errno, hence rc here.
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv_text[0]);
    }
    // Threads start only after the last throw above, with pid_ already set for reap.
    threads_.emplace_back([this, fd = out.read_end] { read_lines(fd, Stream::out); });
    threads_.emplace_back([this, fd = err.read_end] { read_lines(fd, Stream::err); });
    threads_.emplace_back([this] { reap(); });
}

ProxyProcess::~ProxyProcess() {
    if (running()) ::kill(pid_, SIGKILL);
    // The threads use the mutex and the line vectors, so they must finish before the members go.
    for (auto& thread : threads_) thread.join();
}

void ProxyProcess::read_lines(int fd, Stream stream) {
    // Holds a line's beginning between reads: "ab\ncd" stores "ab" and keeps "cd", and a following
    // "e\n" completes "cde".
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Taken only after read returns, so a silent child does not block the waiting methods.
        std::lock_guard lock(mutex_);
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            (stream == Stream::out ? out_ : err_).push_back(pending.substr(start, end - start));
        pending.erase(0, start);
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a newline still counts. It is stored under the same lock that lowers
    // open_streams_, so whoever sees 0 there also sees every line.
    if (!pending.empty()) (stream == Stream::out ? out_ : err_).push_back(pending);
    --open_streams_;
    changed_.notify_all();
}

void ProxyProcess::reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus result;
    // Death by SIGKILL gives signaled and code 9; a plain exit(3) gives code 3 with signaled
    // false.
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.code = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
    std::lock_guard lock(mutex_);
    exit_ = result;
    changed_.notify_all();
}

// The caller must hold mutex_, which is not recursive. Stream::either passes both tests and adds
// the two counts.
std::size_t ProxyProcess::count_locked(std::string_view substring, Stream stream) const {
    std::size_t count = 0;
    if (stream != Stream::err) count += count_matching(out_, substring);
    if (stream != Stream::out) count += count_matching(err_, substring);
    return count;
}

bool ProxyProcess::wait_for_line(std::string_view substring, std::chrono::milliseconds timeout, Stream stream) const {
    return wait_for_lines(substring, 1, timeout, stream);
}

bool ProxyProcess::wait_for_lines(std::string_view substring, std::size_t count, std::chrono::milliseconds timeout,
                                  Stream stream) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so earlier lines count and a count of 0 succeeds
    // at once. The wait releases the lock, letting the readers add lines.
    return changed_.wait_for(lock, timeout, [&] { return count_locked(substring, stream) >= count; });
}

std::size_t ProxyProcess::count_lines(std::string_view substring, Stream stream) const {
    std::lock_guard lock(mutex_);
    return count_locked(substring, stream);
}

std::vector<std::string> ProxyProcess::lines(Stream stream) const {
    std::lock_guard lock(mutex_);
    if (stream == Stream::out) return out_;
    if (stream == Stream::err) return err_;
    // Output lines come first, then error lines; the order of printing across the two streams is
    // not kept.
    std::vector<std::string> all = out_;
    all.insert(all.end(), err_.begin(), err_.end());
    return all;
}

std::string ProxyProcess::transcript() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : out_) text += "[out] " + line + "\n";
    for (const auto& line : err_) text += "[err] " + line + "\n";
    return text;
}

bool ProxyProcess::running() const {
    std::lock_guard lock(mutex_);
    return !exit_.has_value();
}

void ProxyProcess::send_signal(int sig) const {
    if (running()) ::kill(pid_, sig);
}

std::optional<ExitStatus> ProxyProcess::wait_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The exit can be recorded while output still sits in the pipes, so both readers must have
    // finished too. After a timeout the child is left alone and the call can be repeated.
    if (!changed_.wait_for(lock, timeout, [&] { return exit_.has_value() && open_streams_ == 0; }))
        return std::nullopt;
    return exit_;
}

long ProxyProcess::memory_kib(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // The colon must follow field directly, so "Vm" does not match "VmRSS:". For "VmRSS:  5120
    // kB", stol skips the blanks, stops after the digits and gives 5120.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::filesystem::path proxy_binary() {
    const char* named = std::getenv("WEBPROXY_TEST_BINARY");
    // A variable that is set but empty counts as unset.
    return named && *named ? std::filesystem::path(named) : std::filesystem::path(WEBPROXY_BINARY);
}

std::unique_ptr<ProxyProcess> start_tool(const char* name, std::vector<std::string> args) {
    ProxyProcess::Options options;
    // Replaces the default from proxy_binary(), so WEBPROXY_TEST_BINARY has no effect on which
    // tool runs.
    options.binary = std::filesystem::path(WEBPROXY_TOOLS_DIR) / name;
    return std::make_unique<ProxyProcess>(std::move(args), options);
}

}  // namespace webproxy::test
