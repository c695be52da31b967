#pragma once
// Headless Chromium for end-to-end tests of web pages: started on one page
// with a fresh profile, driven over the DevTools protocol through a pipe
// (no port of its own), ended with the test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/json_value.hpp"

namespace webproxy::test {

using namespace std::chrono_literals;

class HeadlessBrowser {
public:
    static constexpr const char* binary = "/usr/bin/chromium";

    // Opens url in a window of the given size; the profile and the browser's
    // own log go into work_dir. Throws std::runtime_error when the browser
    // cannot be started or its page cannot be reached within timeout.
    HeadlessBrowser(const std::string& url, const std::filesystem::path& work_dir, int width = 1400,
                    int height = 1500, std::chrono::milliseconds timeout = 60s);
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
    ~HeadlessBrowser();

    // Opens another page in the same window (errors noted so far are kept).
    void open(const std::string& url, std::chrono::milliseconds timeout = 20s);
    // The value of a JavaScript expression in the page (it must be JSON),
    // or nothing when the browser gave no answer within timeout.
    std::optional<Value> evaluate(const std::string& expression, std::chrono::milliseconds timeout = 20s);
    // The page as it shows now, as PNG bytes (empty when none came).
    std::string screenshot(std::chrono::milliseconds timeout = 30s);
    // What the page has reported as errors since it was opened: uncaught
    // exceptions, console.error calls and the browser's own error entries
    // (a resource that failed to load, say).
    std::vector<std::string> console_errors();

private:
    // Sends one command and waits for its answer's result.
    std::optional<Value> call(const std::string& method, Value params, bool to_page,
                              std::chrono::milliseconds timeout);
    std::optional<std::string> read_message(std::chrono::steady_clock::time_point deadline);
    // Keeps what an event that is an error report says.
    void note_event(const Value& message);

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string received_;  // bytes read but not yet split into messages
    std::string session_;   // the page's DevTools session
    std::int64_t next_id_ = 1;
    std::vector<std::string> console_errors_;
};

}  // namespace webproxy::test
