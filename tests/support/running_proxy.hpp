#pragma once
// The usual end-to-end set-up: the proxy started on free loopback ports with
// a test back end, a test engine socket, a configuration file and a lock
// directory in a fresh temporary directory, and connected to the back end.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_back_end.hpp"
#include "tests/support/test_front_end.hpp"
#include "tests/support/udp_endpoint.hpp"

namespace webproxy::test {

// The console line for each front end that connects.
inline constexpr std::string_view kServerStarted = "- WebSocket Proxy Server Started";

// A Host header line naming the proxy's address on the given port.
inline std::string host_line(unsigned short port) { return "Host: 127.0.0.1:" + std::to_string(port); }

// True once path exists within timeout (the proxy gives no other sign).
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout = 5s);

struct RunningProxyOptions {
    std::string configuration = "{}";  // the configuration file's content
    // Runs a copy of the proxy from dir/bin, so that capture files land in
    // dir/bin/raw_data (capture_folder()) instead of beside the build's binary.
    bool own_binary_copy = false;
    std::vector<std::string> extra_arguments = {};  // after the six options
    // With own_binary_copy: called with the capture folder's path before the
    // proxy starts, to lay out what the proxy finds there.
    std::function<void(const std::filesystem::path&)> before_start = {};
};

class RunningProxy {
public:
    // Starts the proxy and waits until it has connected to the back end, made
    // its lock directory and listens for front ends; fails the current test
    // (ADD_FAILURE) if not.
    explicit RunningProxy(RunningProxyOptions options = {});

    TempDir dir;
    ProxyPorts ports = ProxyPorts::pick();
    TestBackEnd back_end{ports.webproxy_port_bk};
    UdpEndpoint engine{ports.raw_calc_port_out};
    std::filesystem::path configuration_file;
    std::filesystem::path lock_dir;
    std::unique_ptr<ProxyProcess> proxy;

    TestFrontEnd connect_front_end() { return TestFrontEnd(ports.webproxy_port_frnt); }
    // A datagram to the proxy's engine-result port, as the engine sends it.
    void send_from_engine(std::string_view bytes) { engine.send_to(ports.raw_calc_port_in, bytes); }
    // The lock directory does not wait for the proxy's engine-result port to be
    // bound: before sending engine results, wait until probes come through to
    // this front end (it then holds no probe any more).
    bool wait_for_engine_link(TestFrontEnd& front_end, std::chrono::milliseconds timeout = 5s);
    // Where the proxy's "raw_data" folder is.
    std::filesystem::path capture_folder() const { return binary_.parent_path() / "raw_data"; }

private:
    std::filesystem::path binary_;
};

}  // namespace webproxy::test
