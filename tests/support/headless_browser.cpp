/*
 * Runs Chromium as a child process and speaks the DevTools protocol with it over two pipes, in
 * JSON messages that each end in a zero byte. The constructor spawns the browser, attaches to its
 * page, turns the error reports on and then opens the URL. Commands go through call(), which reads
 * messages until the one with its id comes and passes events met on the way to note_event().
 * Nothing reads the pipe between calls, so events wait there until the next call() or
 * console_errors(). There is no lock: use an object from one thread at a time.
 */
#include "tests/support/headless_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tests/support/poll.hpp"

extern char** environ;

namespace webproxy::test {

namespace {

// A pipe whose ends lie above the descriptors the child gets (3 and 4), so
// that placing them there never leaves one in place with close-on-exec set.
std::pair<int, int> high_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Each copy takes the lowest free number from 10 up, so a pipe made as 3 and 4 may end up as
    // 10 and 11.
    std::pair<int, int> ends{::fcntl(fds[0], F_DUPFD_CLOEXEC, 10), ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10)};
    ::close(fds[0]);
    ::close(fds[1]);
    return ends;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::filesystem::path& work_dir, int width,
                                 int height, std::chrono::milliseconds timeout) {
    if (!std::filesystem::exists(binary)) throw std::runtime_error(std::string(binary) + " is not installed");
    const auto [command_read, command_write] = high_pipe();
    const auto [answer_read, answer_write] = high_pipe();
    const std::string log = (work_dir / "chromium.log").string();
    std::vector<std::string> args = {binary,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + (work_dir / "profile").string(),
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                     "about:blank"};
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // With --remote-debugging-pipe the browser reads commands from 3 and writes answers to 4. The
    // copies made here lose close-on-exec while the originals keep it, so the child holds no spare
    // pipe end.
    posix_spawn_file_actions_adddup2(&actions, command_read, 3);
    posix_spawn_file_actions_adddup2(&actions, answer_write, 4);
    const int rc = ::posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(command_read);
    ::close(answer_write);
    // The child's ends had to be closed on this side: otherwise the browser's exit would not show
    // as end of file in read_message().
    to_browser_ = command_write;
    from_browser_ = answer_read;
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(binary));

    // The page target shows up once the browser has opened its window.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // One time limit covers all the steps below: if attaching took 12 s of 60, 48 s are left for
    // the rest. It stays at 1 ms or more.
    const auto left = [&] {
        return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    const bool attached = poll_until(
        [&] {
            const auto targets = call("Target.getTargets", Object{}, false, left());
            if (!targets) return false;
            for (const Value& target : (*targets)["targetInfos"].as_array()) {
                if (target["type"].as_string() != "page") continue;
                Object params;
                params.set("targetId", target["targetId"]);
                // With flatten the page's messages come through the same pipe marked with a
                // sessionId, not wrapped in messages of the browser's own session.
                params.set("flatten", Value(true));
                if (auto session = call("Target.attachToTarget", std::move(params), false, left()))
                    session_ = (*session)["sessionId"].as_string();
                break;
            }
            // Still empty when there was no page yet or the attach failed; the poll then tries
            // again.
            return !session_.empty();
        },
        timeout, 100ms);
    if (!attached) throw std::runtime_error("the browser showed no page; see " + log);
    // Errors are reported from the page's first script on: the page is
    // opened once the reports are on.
    for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"})
        if (!call(domain, Object{}, true, left())) throw std::runtime_error(std::string("no answer to ") + domain);
    open(url, left());
}

// Returns when the navigation command is answered, which may be before the page has loaded. A test
// has to wait for the content it expects.
void HeadlessBrowser::open(const std::string& url, std::chrono::milliseconds timeout) {
    Object params;
    params.set("url", Value(url));
    if (!call("Page.navigate", std::move(params), true, timeout)) throw std::runtime_error("cannot open " + url);
}

std::vector<std::string> HeadlessBrowser::console_errors() {
    // The events that have come so far.
    while (auto message = read_message(std::chrono::steady_clock::now())) note_event(parse_json(*message));
    return console_errors_;
}

// Only messages with both a method and params count as events; events other than the three kinds
// of error report below are dropped.
void HeadlessBrowser::note_event(const Value& message) {
    const Value* method = message.as_object().find("method");
    const Value* params = message.as_object().find("params");
    if (!method || !params) return;
    const std::string& name = method->as_string();
    if (name == "Runtime.exceptionThrown") {
        const Value& details = (*params)["exceptionDetails"];
        const Value* exception = details.as_object().find("exception");
        const Value* description = exception ? exception->as_object().find("description") : nullptr;
        // A thrown Error has a description with its stack; a thrown string has none, and the
        // general text stands in.
        console_errors_.push_back(description ? description->as_string() : details["text"].as_string());
    } else if (name == "Runtime.consoleAPICalled" && (*params)["type"].as_string() == "error") {
        console_errors_.push_back("console.error: " + to_packet_text((*params)["args"]));
    } else if (name == "Log.entryAdded" && (*params)["entry"]["level"].as_string() == "error") {
        console_errors_.push_back((*params)["entry"]["text"].as_string() + " " +
                                  to_packet_text((*params)["entry"].as_object().contains("url") ? (*params)["entry"]["url"] : Value()));
    }
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        // The result does not matter here: the browser may exit before it answers. The wait below
        // decides.
        call("Browser.close", Object{}, false, 5s);
        int status = 0;
        // waitpid gives 0 while the child still runs, so another value ends the wait and, on a
        // normal exit, has reaped the child. After 10 s it is killed and reaped without a limit.
        if (!poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 10s, 20ms)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
}

std::optional<Value> HeadlessBrowser::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
    Object params;
    params.set("expression", Value(expression));
    // Without this an object would come back as a reference into the page and not as its JSON.
    params.set("returnByValue", Value(true));
    auto answer = call("Runtime.evaluate", std::move(params), true, timeout);
    // A script that throws is still answered, with exceptionDetails, and an undefined result has
    // no value member. Both give nothing, just as a timeout does.
    if (!answer || answer->as_object().contains("exceptionDetails")) return std::nullopt;
    const Value* value = (*answer)["result"].as_object().find("value");
    return value ? std::optional<Value>(*value) : std::nullopt;
}

std::string HeadlessBrowser::screenshot(std::chrono::milliseconds timeout) {
    Object params;
    params.set("format", Value("png"));
    auto answer = call("Page.captureScreenshot", std::move(params), true, timeout);
    if (!answer) return {};
    const std::string& encoded = (*answer)["data"].as_string();
    // The size is an upper bound, 3 bytes for 4 characters. Eight characters ending in one "="
    // reserve 6 bytes but decode to 5, so the string is cut to the count that decode reports.
    std::string png(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
    png.resize(boost::beast::detail::base64::decode(png.data(), encoded.data(), encoded.size()).first);
    return png;
}

std::optional<Value> HeadlessBrowser::call(const std::string& method, Value params, bool to_page,
                                           std::chrono::milliseconds timeout) {
    // An id is not used twice, so a late answer to a command that timed out cannot be taken for
    // the answer to a later one.
    const std::int64_t id = next_id_++;
    Object command;
    command.set("id", Value(id));
    command.set("method", Value(method));
    command.set("params", std::move(params));
    if (to_page) command.set("sessionId", Value(session_));
    const std::string text = to_packet_text(Value(std::move(command))) + '\0';
    // A write to a pipe may take only part of the text; the rest follows in the next round.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(to_browser_, text.data() + written, text.size() - written);
        if (n <= 0) return std::nullopt;
        written += static_cast<std::size_t>(n);
    }
    // Events and answers to other commands come in between: events are noted, answers skipped.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto message = read_message(deadline)) {
        Value parsed = parse_json(*message);
        const Value* answer_id = parsed.as_object().find("id");
        if (!answer_id) note_event(parsed);
        if (!answer_id || answer_id->as_int64() != id) continue;
        const Value* result = parsed.as_object().find("result");
        if (!result) return std::nullopt;  // an error
        return *result;
    }
    return std::nullopt;
}

// Hands out one message at a time and reads only when received_ holds no complete one. A read may
// bring several messages or a part: of "A", a zero byte and "B", A is returned and B stays until
// its own zero byte has come.
std::optional<std::string> HeadlessBrowser::read_message(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (const auto end = received_.find('\0'); end != std::string::npos) {
            std::string message = received_.substr(0, end);
            received_.erase(0, end + 1);
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline, only what has already come.
        pollfd ready{from_browser_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max(left, 0ms).count())) <= 0) {
            // A poll that was interrupted or ran out early is repeated while time is left.
            if (left <= 0ms) return std::nullopt;
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;  // the browser has gone
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace webproxy::test
