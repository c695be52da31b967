#pragma once
// Free loopback ports for end-to-end tests, and the proxy's command line
// built from them.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace webproxy::test {

// A port on 127.0.0.1 that nothing used at the time of the call. Another
// program may still take it before the test does; tests start at once.
unsigned short free_tcp_port();
unsigned short free_udp_port();

struct ProxyPorts {
    unsigned short webproxy_port_bk = 0;    // the test back end listens here
    unsigned short webproxy_port_frnt = 0;  // the proxy listens here
    unsigned short raw_calc_port_out = 0;   // the test engine receives here
    unsigned short raw_calc_port_in = 0;    // the proxy receives here

    // Four distinct free ports.
    static ProxyPorts pick();
};

// True once a socket listens on 127.0.0.1:port within timeout (read from
// /proc/net/tcp, so that the check itself opens no connection).
bool wait_listening(unsigned short port, std::chrono::milliseconds timeout);

// The six options, each as "--name" followed by its value.
std::vector<std::string> proxy_arguments(const ProxyPorts& ports, const std::filesystem::path& configuration_file,
                                         const std::filesystem::path& lock_dir);

}  // namespace webproxy::test
