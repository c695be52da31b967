// The proxy's life as a process: when the lock directory appears, what ends
// the process and with which status.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

constexpr std::string_view client_connected = "- WebSocket Proxy Client Connected";
constexpr std::string_view client_error = "- WebSocket Proxy Client Raise Error : ";
constexpr std::string_view client_disconnected = "- WebSocket Proxy Client Disconnected";

struct ProxyStart {
    TempDir dir;
    ProxyPorts ports = ProxyPorts::pick();
    std::filesystem::path configuration_file = dir / "missing-configuration.json";  // not read at start

    std::unique_ptr<ProxyProcess> start(const std::filesystem::path& lock_dir) {
        return std::make_unique<ProxyProcess>(proxy_arguments(ports, configuration_file, lock_dir),
                                              ProxyProcess::Options{proxy_binary(), dir.path()});
    }
};

TEST(StartUp, LockDirectoryWithItsParentsAppearsOnceConnected) {
    ProxyStart s;
    const auto lock_dir = s.dir / "run" / "proxy" / "lock";
    TestBackEnd back_end(s.ports.webproxy_port_bk);
    auto proxy = s.start(lock_dir);
    ASSERT_TRUE(back_end.wait_connected());
    ASSERT_TRUE(wait_for_path(lock_dir)) << proxy->transcript();
    EXPECT_TRUE(std::filesystem::is_directory(lock_dir));
    EXPECT_TRUE(std::filesystem::is_empty(lock_dir));
    // The line is in the pipe before the directory exists; the reader thread may lag behind.
    EXPECT_TRUE(proxy->wait_for_line(client_connected, 2000ms));
    EXPECT_TRUE(proxy->running());
}

// A back end that comes up late is still reached; the lock directory waits for it.
TEST(StartUp, BackEndNotListeningYetIsTriedAgain) {
    ProxyStart s;
    const auto lock_dir = s.dir / "lock";
    auto proxy = s.start(lock_dir);
    ASSERT_TRUE(proxy->wait_for_line(client_disconnected)) << proxy->transcript();
    EXPECT_EQ(proxy->lines(), (std::vector<std::string>{std::string(client_error) + "Connection refused",
                                                         std::string(client_disconnected)}));
    // Front ends are served meanwhile.
    TestFrontEnd front_end(s.ports.webproxy_port_frnt);
    EXPECT_FALSE(std::filesystem::exists(lock_dir));

    TestBackEnd back_end(s.ports.webproxy_port_bk);
    ASSERT_TRUE(back_end.wait_connected(5s)) << proxy->transcript();
    EXPECT_TRUE(wait_for_path(lock_dir));
    back_end.send("relayed");
    EXPECT_EQ(front_end.receive(), "relayed");
    // Later failed attempts do not repeat the lines.
    EXPECT_EQ(proxy->count_lines(client_error), 1u);
    EXPECT_EQ(proxy->count_lines(client_disconnected), 1u);
}

TEST(StartUp, ExistingLockDirectoryEndsTheProcessAndIsLeftAlone) {
    ProxyStart s;
    const auto lock_dir = s.dir / "lock";
    std::filesystem::create_directory(lock_dir);
    const auto marker = s.dir.write_file("lock/earlier-run", "kept");
    TestBackEnd back_end(s.ports.webproxy_port_bk);
    auto proxy = s.start(lock_dir);
    const auto status = proxy->wait_exit();
    ASSERT_TRUE(status.has_value()) << proxy->transcript();
    EXPECT_FALSE(status->exited_with(0));
    EXPECT_FALSE(status->signaled);
    EXPECT_TRUE(proxy->wait_for_line(client_connected, 0ms, Stream::out));
    EXPECT_TRUE(proxy->wait_for_line(lock_dir.string(), 0ms, Stream::err)) << proxy->transcript();
    EXPECT_TRUE(proxy->wait_for_line("once no proxy uses it, remove it and start again", 0ms, Stream::err))
        << "the line says what to do\n" << proxy->transcript();
    std::ifstream kept(marker);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "kept");
}

// Front ends are what the proxy is for: a front-end port that cannot be
// listened on ends the process at once with a failure status, before it
// connects to the back end or makes the lock directory.
TEST(StartUp, FrontEndPortTakenEndsTheProcessAtOnce) {
    ProxyStart s;
    TestBackEnd holder(s.ports.webproxy_port_frnt);  // listens on the proxy's front-end port
    TestBackEnd back_end(s.ports.webproxy_port_bk);
    const auto lock_dir = s.dir / "lock";
    auto proxy = s.start(lock_dir);
    const auto status = proxy->wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "the proxy runs on without its front-end port\n" << proxy->transcript();
    EXPECT_FALSE(status->exited_with(0));
    EXPECT_FALSE(status->signaled);
    EXPECT_TRUE(proxy->wait_for_line("- WebSocket Proxy Server Error : cannot listen on 127.0.0.1:" +
                                         std::to_string(s.ports.webproxy_port_frnt) + ": ",
                                     0ms, Stream::err))
        << proxy->transcript();
    EXPECT_FALSE(std::filesystem::exists(lock_dir));
    EXPECT_FALSE(proxy->wait_for_line(client_connected, 0ms, Stream::out)) << proxy->transcript();
}

// A hang-up (the terminal closed, a launcher's session ended) ends the proxy
// the same way as a terminate signal, not at once.
TEST(StartUp, InterruptTerminateAndHangUpEndTheProcessPromptly) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        RunningProxy p;
        auto front_end = p.connect_front_end();
        p.proxy->send_signal(sig);
        const auto status = p.proxy->wait_exit(2s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited_with(128 + sig));
        EXPECT_TRUE(front_end.wait_ended());
        EXPECT_TRUE(std::filesystem::is_directory(p.lock_dir)) << "the lock directory is never removed";
    }
}

}  // namespace
}  // namespace webproxy::test
