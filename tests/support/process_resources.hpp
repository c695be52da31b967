#pragma once
// What a process uses, read from /proc (memory, descriptors, CPU time), and
// a shortage of descriptors imposed on it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace webproxy::test {

// Resident memory of a process in KiB, from /proc/<pid>/status.
inline long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

#if defined(WEBPROXY_SANITIZED_BUILD)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

// Whether the proxy under test runs under a sanitizer: this build is one, or
// the test command has named a sanitized build's proxy
// (WEBPROXY_TEST_BINARY with WEBPROXY_TEST_BINARY_SANITIZED=1).
inline bool sanitized_proxy() {
    const char* named = std::getenv("WEBPROXY_TEST_BINARY_SANITIZED");
    return sanitized_build || (named && std::string_view(named) == "1");
}

// A workload of count rounds that exists to show a resource figure, which
// only a normal proxy is checked for (below): a sanitized proxy runs it
// several times slower, and a fifth of it still takes every path for the
// sanitizers.
inline int rounds_for_this_build(int count) { return sanitized_proxy() ? count / 5 : count; }

// Resident memory says nothing under the sanitizers' allocators (they hold
// freed memory back): a normal proxy is checked to have grown by less than
// most_kib, a sanitized one's growth is only recorded.
inline void expect_small_growth(long before_kib, long after_kib, long most_kib = 4 * 1024) {
    if (sanitized_proxy()) {
        testing::Test::RecordProperty("rss_growth_kib", std::to_string(after_kib - before_kib));
    } else {
        ASSERT_GT(before_kib, 0);
        EXPECT_LT(after_kib - before_kib, most_kib)
            << "resident memory grew from " << before_kib << " KiB to " << after_kib << " KiB";
    }
}

inline long open_descriptors(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return ec ? -1 : count;
}

// CPU time, user and system, that a process has used so far, in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14) user = std::stoull(field);
        if (k == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Lowers a process's limit of open descriptors to as many as it has open now
// (new ones only in the few gaps below), and restores it when destroyed.
class DescriptorShortage {
public:
    explicit DescriptorShortage(pid_t pid) : pid_(pid) {
        if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_limit_) != 0) return;
        const rlimit lowered{static_cast<rlim_t>(open_descriptors(pid_)), old_limit_.rlim_max};
        lowered_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;
    ~DescriptorShortage() { end(); }

    bool lowered() const { return lowered_; }
    void end() {
        if (std::exchange(lowered_, false)) ::prlimit(pid_, RLIMIT_NOFILE, &old_limit_, nullptr);
    }

private:
    pid_t pid_;
    rlimit old_limit_{};
    bool lowered_ = false;
};

}  // namespace webproxy::test
