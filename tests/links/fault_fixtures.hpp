#pragma once
// Shared pieces of the fault-injection tests: back-end messages that complete
// an AoA measurement in one chunk, a raw front end whose every step (connect,
// handshake, read, drop) the test drives itself, a plain TCP connection and
// listener for handshakes and frames made by hand (a front end or a back
// end written on raw TCP), the proxy's memory and descriptor
// counts, and a tmpfs mount for capture-folder faults.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webproxy::test::fault {

// A configuration whose AoA measurements hold 9 samples, so one chunk
// completes one: filtering 0, (74 / 74 + 8) * 1 = 9.
inline std::string one_chunk_aoa_configuration(bool save, std::string_view algo = "music", int algo_speed = 2) {
    return std::string(R"({"aoa_parameters": {"aoa_raw_analyze_algo": ")") + std::string(algo) +
           R"(", "aoa_algo_search_speed": )" + std::to_string(algo_speed) +
           R"(, "aoa_ant_type": "linear_ant", "aoa_save_raw_data": ")" +
           (save ? "yes" : "no") +
           R"(", "aoa_orvix": {"aoa_sampling_control": 0, "aoa_slot_durations": 74, "aoa_sample_rate": 1}}})";
}

inline constexpr std::string_view kAoaEnableAck =
    R"({"type": "RTLS_RESPONSE", "message": {"command": "RTLS_CMD_AOA_ENABLE", "payload": {"status": "RTLS_SUCCESS"}}})";

// One AoA chunk at offset 0 announcing 9 samples: a whole measurement under
// the configuration above. pad_samples adds that many more samples, to make
// the packet large.
inline std::string aoa_measurement(int conn_handle, int channel = 37, std::size_t pad_samples = 0) {
    std::string samples;
    for (std::size_t k = 0; k < 9 + pad_samples; ++k) {
        if (k) samples += ", ";
        samples += R"({"i": )" + std::to_string(static_cast<int>(k) - 4) + R"(, "q": )" + std::to_string(3 * k % 7) + "}";
    }
    return R"({"type": "RTLS_RESPONSE", "identifier": "01:AB:23:CD:45:EF", "message": {"command": )"
           R"("RTLS_CMD_AOA_RESULT_RAW", "payload": {"connHandle": )" +
           std::to_string(conn_handle) + R"(, "offset": 0, "channel": )" + std::to_string(channel) +
           R"(, "samplesLength": 9, "rssi": -55, "samples": [)" + samples + "]}}}";
}

// A relayed text that carries its sequence number, padded to about size bytes.
inline std::string numbered_text(int n, std::size_t size = 0) {
    std::string text = R"({"seq": )" + std::to_string(n) + R"(, "pad": ")";
    if (size > text.size() + 2) text.append(size - text.size() - 2, 'x');
    return text + "\"}";
}

inline int sequence_of(std::string_view text) {
    const auto at = text.find(R"("seq": )");
    return at == std::string_view::npos ? -1 : std::atoi(std::string(text.substr(at + 7, 12)).c_str());
}

// Resident memory of a process in KiB, from /proc/<pid>/status.
inline long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Resident memory says nothing under the sanitizers' allocators (they hold
// freed memory back): the normal build checks that it grew by less than
// most_kib, the others only record the growth.
inline void expect_small_growth(long before_kib, long after_kib, long most_kib = 4 * 1024) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)most_kib;
    testing::Test::RecordProperty("rss_growth_kib", std::to_string(after_kib - before_kib));
#else
    ASSERT_GT(before_kib, 0);
    EXPECT_LT(after_kib - before_kib, most_kib)
        << "resident memory grew from " << before_kib << " KiB to " << after_kib << " KiB";
#endif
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

// A WebSocket client driven step by step with blocking calls.
class RawFrontEnd {
public:
    // Connects the TCP socket; a receive buffer size of 0 keeps the default.
    explicit RawFrontEnd(unsigned short port, int receive_buffer = 0);
    ~RawFrontEnd();

    void handshake();
    // Writes raw bytes on the TCP connection (a partial or bad handshake).
    void write_raw(std::string_view bytes);
    std::string read();
    // Reads some bytes of the next message without waiting for its end.
    void read_some();
    void send(std::string_view text);
    // Closing handshake; the proxy's data frames that are still on the way are discarded.
    void close();
    // Drops the connection without a closing handshake: RST, not FIN.
    void reset();
    // Ends the TCP connection with FIN, without a closing handshake.
    void close_tcp();
    // Unblocks a read waiting on another thread.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One client frame (masked, with a zero key, so the payload reads as it
// stands). announced_size, when given, is the length the header claims.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         std::optional<std::uint64_t> announced_size = std::nullopt);

// The head of an HTTP answer: status code and the value of its Server header.
struct HttpAnswer {
    unsigned status = 0;  // 0: no answer (the connection ended or nothing came)
    std::optional<std::string> server;
};

// A plain TCP connection to or from 127.0.0.1:port, every wait bounded.
class PlainConnection {
public:
    // A receive buffer size of 0 keeps the default.
    explicit PlainConnection(unsigned short port, int receive_buffer = 0);
    // Takes over a connected socket (one that PlainListener accepted).
    struct Accepted {
        int fd;
    };
    explicit PlainConnection(Accepted accepted) : fd_(accepted.fd) {}
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    ~PlainConnection();

    // Writes a whole request (its head, blank line included) and reads the
    // head of the answer.
    HttpAnswer request(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // An opening handshake for target with these header lines (each "Name:
    // value"; no Host line is added) and the head of the answer.
    HttpAnswer handshake(const std::vector<std::string>& header_lines, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::string_view target = "/");
    // Writes as much of bytes as the peer takes, until everything is written,
    // the connection fails, or no byte has gone for `stall`. Returns the bytes written.
    std::size_t write_until_stalled(std::string_view bytes, std::chrono::milliseconds stall = std::chrono::seconds(1));
    // Reads until `done` holds for what has arrived, the peer closes, or the timeout passes.
    std::string read_until(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds timeout);
    // True once the peer has ended the connection (FIN or RST) within timeout;
    // whatever arrives before is read and dropped.
    bool wait_closed(std::chrono::milliseconds timeout);
    // True once the peer has reset the connection within timeout; reads nothing.
    bool wait_reset(std::chrono::milliseconds timeout);

    // As a back end: reads the opening handshake's request and answers it
    // with 101, the right Sec-WebSocket-Accept and these extra header lines.
    // False when no whole request came within timeout.
    bool answer_opening_handshake(const std::vector<std::string>& extra_lines,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Ends this side's sending with FIN; the peer reads an end of file.
    void shutdown_send();

private:
    int fd_ = -1;
    std::string unread_;  // read past the end of an answer's head
};

// Connections that say nothing, opened one after another (20 at most) to a
// server out of descriptors: true once the server closes one at once
// (turns it away) rather than leaving it waiting. Those opened stay in
// visitors: some may have found a descriptor.
bool some_connection_turned_away(unsigned short port, std::vector<std::unique_ptr<PlainConnection>>& visitors);

// A plain TCP listener on 127.0.0.1:port (a back end written on raw TCP).
class PlainListener {
public:
    explicit PlainListener(unsigned short port);
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;
    ~PlainListener();

    // The next connection, or nothing when none came within timeout.
    std::unique_ptr<PlainConnection> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
};

// A back end on 127.0.0.1:port, on a thread of its own: accepts one
// connection, sends `whole` as one message, then the first two of three
// frames of `cut`, and drops the connection (RST) without a closing handshake.
class CuttingBackEnd {
public:
    CuttingBackEnd(unsigned short port, std::string whole, std::string cut);
    ~CuttingBackEnd();
    // True once the connection was dropped as planned; waits for the thread.
    bool finished();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A tmpfs mounted at a folder for the life of the object. Needs the right to
// mount (root in the test machine and CI); why() tells when it could not.
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& at, const std::string& options, unsigned long flags = 0) : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = "cannot mount a tmpfs at " + at.string() + ": " + std::strerror(errno);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace webproxy::test::fault
