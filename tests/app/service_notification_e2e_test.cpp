// What the proxy tells systemd through the notification socket, seen from a
// socket that the test owns and hands over as NOTIFY_SOCKET: readiness only
// once the lock directory exists, a status line that follows the back end,
// the front ends and the packets, stopping on a stop signal, and watchdog
// pings that stop while an event loop is stuck.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

using Clock = std::chrono::steady_clock;

// A datagram socket bound to a path, as systemd gives a service; each line of
// each datagram received is kept with the time it came.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ADD_FAILURE() << "cannot bind the notification socket at " << path_;
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket() { ::close(fd_); }

    std::string environment() const { return "NOTIFY_SOCKET=" + path_.string(); }

    // Takes what has arrived, waiting up to timeout for a datagram; true if one came.
    bool receive(std::chrono::milliseconds timeout) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buffer[4096];
        while (true) {
            const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (size < 0) return true;
            std::string_view text(buffer, static_cast<std::size_t>(size));
            for (std::size_t end; !text.empty(); text.remove_prefix(std::min(end + 1, text.size()))) {
                end = text.find('\n');
                lines_.push_back({Clock::now(), std::string(text.substr(0, end))});
                if (end == std::string_view::npos) break;
            }
        }
    }

    // True once a line equal to line has arrived (at any time).
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        return poll_until([&] { return count(line) > 0 || (receive(10ms), count(line) > 0); }, timeout);
    }

    std::size_t count(const std::string& line) const {
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.text == line; }));
    }

    // The latest line starting with prefix, or "".
    std::string latest(const std::string& prefix) const {
        for (auto l = lines_.rbegin(); l != lines_.rend(); ++l)
            if (l->text.starts_with(prefix)) return l->text;
        return "";
    }

    std::string transcript() const {
        std::string text;
        for (const auto& l : lines_) text += l.text + "\n";
        return text;
    }

    // True once no line equal to line has arrived for quiet in a row.
    bool wait_for_silence(const std::string& line, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
        auto last = Clock::now();
        return poll_until(
            [&] {
                const std::size_t before = count(line);
                receive(10ms);
                if (count(line) != before) last = Clock::now();
                return Clock::now() - last >= quiet;
            },
            timeout);
    }

private:
    struct Line {
        Clock::time_point time;
        std::string text;
    };
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<Line> lines_;
};

// The status line while all else is well: a back end that is not connected
// (yet, or any more) makes the proxy's verdict failing, which comes first.
enum class BackEnd { connected, not_yet, gone };
std::string status(BackEnd back_end, int front_ends, int packets) {
    const char* back_end_part = back_end == BackEnd::connected ? "back end connected; "
                                : back_end == BackEnd::not_yet ? "failing: back end not connected; "
                                                               : "failing: back end gone: its connection ended and is "
                                                                 "not reopened; ";
    return "STATUS=" + std::string(back_end_part) + std::to_string(front_ends) +
           (front_ends == 1 ? " front end; " : " front ends; ") + std::to_string(packets) +
           (packets == 1 ? " packet" : " packets") + " sent in the last minute";
}

// The proxy started with the test's notification socket (and what else the
// environment holds), and the back end not yet listening.
struct NotifiedProxy {
    explicit NotifiedProxy(const std::string& configuration, std::vector<std::string> environment = {})
        : configuration_file(dir.write_file("configuration.json", configuration)) {
        environment.push_back(notifications.environment());
        proxy = std::make_unique<ProxyProcess>(proxy_arguments(ports, configuration_file, lock_dir),
                                               ProxyProcess::Options{proxy_binary(), dir.path(), environment});
    }

    TempDir dir;
    ProxyPorts ports = ProxyPorts::pick();
    UdpEndpoint engine{ports.raw_calc_port_out};
    NotifySocket notifications{dir / "notify"};
    std::filesystem::path configuration_file;
    std::filesystem::path lock_dir = dir / "lock";
    std::unique_ptr<ProxyProcess> proxy;
};

std::string aoa_configuration() {
    AoaConfig aoa;
    aoa.sampling = "33";
    return "{" + aoa.section("aoa") + "}";
}

TEST(ServiceNotification, ReadinessStatusAndStoppingFollowTheProxysLife) {
    NotifiedProxy s(aoa_configuration());
    ASSERT_TRUE(s.notifications.wait_for(status(BackEnd::not_yet, 0, 0))) << s.notifications.transcript();
    // A failed attempt on the back end: not ready.
    ASSERT_TRUE(s.proxy->wait_for_line("- WebSocket Proxy Client Disconnected")) << s.proxy->transcript();
    s.notifications.receive(100ms);
    EXPECT_EQ(s.notifications.count("READY=1"), 0u);

    auto back_end = std::make_unique<TestBackEnd>(s.ports.webproxy_port_bk);
    ASSERT_TRUE(s.notifications.wait_for("READY=1")) << s.notifications.transcript() << s.proxy->transcript();
    // Told after the directory was made, never before.
    EXPECT_TRUE(std::filesystem::is_directory(s.lock_dir));
    EXPECT_TRUE(s.notifications.wait_for(status(BackEnd::connected, 0, 0))) << s.notifications.transcript();

    {
        TestFrontEnd front_end(s.ports.webproxy_port_frnt);
        EXPECT_TRUE(s.notifications.wait_for(status(BackEnd::connected, 1, 0))) << s.notifications.transcript();
        back_end->send(enable_ack("RTLS_CMD_AOA_ENABLE"));
        EXPECT_EQ(front_end.receive(), enable_ack("RTLS_CMD_AOA_ENABLE"));
        for (int k : shuffled_chunk_order()) back_end->send(chunk_text(chunk_of(kAoa, k)));
        EXPECT_TRUE(s.engine.receive().has_value());
        EXPECT_TRUE(s.notifications.wait_for(status(BackEnd::connected, 1, 1))) << s.notifications.transcript();
    }
    EXPECT_TRUE(s.notifications.wait_for(status(BackEnd::connected, 0, 1))) << s.notifications.transcript();
    back_end->close();
    EXPECT_TRUE(s.notifications.wait_for(status(BackEnd::gone, 0, 1))) << s.notifications.transcript();

    s.proxy->send_signal(SIGTERM);
    const auto exit = s.proxy->wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(128 + SIGTERM));
    s.notifications.receive(100ms);
    EXPECT_EQ(s.notifications.count("STOPPING=1"), 1u) << s.notifications.transcript();
    EXPECT_EQ(s.notifications.latest("STATUS="), "STATUS=stopping (SIGTERM), finishing capture files");
    // No pings when systemd asks for none.
    EXPECT_EQ(s.notifications.count("WATCHDOG=1"), 0u);
    // The console is the same as without a notification socket.
    EXPECT_EQ(s.proxy->lines(Stream::out),
              (std::vector<std::string>{"- WebSocket Proxy Client Raise Error : Connection refused",
                                        "- WebSocket Proxy Client Disconnected", "- WebSocket Proxy Client Connected",
                                        "- WebSocket Proxy Server Started", "- WebSocket Proxy Client Disconnected"}));
    EXPECT_TRUE(s.proxy->lines(Stream::err).empty()) << s.proxy->transcript();
}

// The proxy started with the test's notification socket and its back end
// listening, while another program (a Holder) holds one of its ports.
template <class Holder>
struct ProxyBesideAHeldPort {
    explicit ProxyBesideAHeldPort(unsigned short ProxyPorts::*held) : holder(ports.*held) {}

    TempDir dir;
    ProxyPorts ports = ProxyPorts::pick();
    Holder holder;
    TestBackEnd back_end{ports.webproxy_port_bk};
    NotifySocket notifications{dir / "notify"};
    ProxyProcess proxy{proxy_arguments(ports, dir / "configuration.json", dir / "lock"),
                       ProxyProcess::Options{proxy_binary(), dir.path(), {notifications.environment()}}};
};

// A front-end port that cannot be listened on ends the proxy before it is
// ready: the service manager learns why from the status line.
TEST(ServiceNotification, AFrontEndPortThatCannotBeListenedOnIsToldAndNeverReady) {
    ProxyBesideAHeldPort<TestBackEnd> s(&ProxyPorts::webproxy_port_frnt);
    const auto exit = s.proxy.wait_exit(5s);
    ASSERT_TRUE(exit.has_value()) << s.proxy.transcript();
    EXPECT_FALSE(exit->exited_with(0));
    s.notifications.receive(100ms);
    EXPECT_EQ(s.notifications.count("READY=1"), 0u) << s.notifications.transcript();
    EXPECT_EQ(s.notifications.latest("STATUS="),
              "STATUS=cannot listen on 127.0.0.1:" + std::to_string(s.ports.webproxy_port_frnt) + " for front ends")
        << s.notifications.transcript();
}

// An engine-answer port that another program holds: the proxy runs on, ready
// once connected, and its status line says what it cannot do.
TEST(ServiceNotification, AnEngineAnswerPortThatCannotBeBoundIsInTheStatusLine) {
    ProxyBesideAHeldPort<UdpEndpoint> s(&ProxyPorts::raw_calc_port_in);
    EXPECT_TRUE(s.notifications.wait_for("READY=1")) << s.notifications.transcript() << s.proxy.transcript();
    EXPECT_TRUE(s.notifications.wait_for("STATUS=failing: engine answers cannot arrive: their port is not bound; "
                                         "back end connected; 0 front ends; 0 packets sent in the last minute"))
        << s.notifications.transcript();
}

// The configuration file is a pipe that nobody writes yet: reading it at the
// enable acknowledgement holds the back-end link's event loop, as a file on a
// hung network share would.
TEST(ServiceNotification, WatchdogPingsStopWhileAnEventLoopIsStuck) {
    NotifiedProxy s("", {"WATCHDOG_USEC=400000"});  // pings every 200 ms
    std::filesystem::remove(s.configuration_file);
    ASSERT_EQ(::mkfifo(s.configuration_file.c_str(), 0600), 0);
    TestBackEnd back_end(s.ports.webproxy_port_bk);
    ASSERT_TRUE(s.notifications.wait_for("READY=1")) << s.proxy->transcript();
    ASSERT_TRUE(poll_until([&] { return s.notifications.receive(10ms), s.notifications.count("WATCHDOG=1") >= 3; }))
        << s.notifications.transcript();

    back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
    EXPECT_TRUE(s.notifications.wait_for_silence("WATCHDOG=1", 1500ms, 10s)) << s.notifications.transcript();
    const std::size_t pings = s.notifications.count("WATCHDOG=1");

    // Once the loop goes on, so do the pings. (Not blocking: the proxy is
    // already waiting for a writer.)
    const int fifo = ::open(s.configuration_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0) << "the proxy does not read the configuration file";
    const std::string configuration = aoa_configuration();
    EXPECT_EQ(::write(fifo, configuration.data(), configuration.size()), static_cast<ssize_t>(configuration.size()));
    ::close(fifo);
    ASSERT_TRUE(poll_until([&] { return s.notifications.receive(10ms), s.notifications.count("WATCHDOG=1") > pings; }))
        << s.notifications.transcript();
    TestFrontEnd front_end(s.ports.webproxy_port_frnt);
    EXPECT_EQ(front_end.receive(), enable_ack("RTLS_CMD_AOA_ENABLE"));
}

}  // namespace
}  // namespace webproxy::test
