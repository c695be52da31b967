#include "tests/support/ports.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/poll.hpp"

namespace webproxy::test {

namespace asio = boost::asio;

namespace {

template <class Protocol>
typename Protocol::socket bound_socket(asio::io_context& io) {
    typename Protocol::socket socket(io);
    socket.open(Protocol::v4());
    socket.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    return socket;
}

}  // namespace

unsigned short free_tcp_port() {
    asio::io_context io;
    return bound_socket<asio::ip::tcp>(io).local_endpoint().port();
}

unsigned short free_udp_port() {
    asio::io_context io;
    return bound_socket<asio::ip::udp>(io).local_endpoint().port();
}

bool wait_listening(unsigned short port, std::chrono::milliseconds timeout) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);  // as the kernel writes 127.0.0.1:port
    const auto is_listening = [&local] {
        std::ifstream table("/proc/net/tcp");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            if (fields >> slot >> address >> remote >> state && address == local && state == "0A") return true;
        }
        return false;
    };
    return poll_until(is_listening, timeout);
}

ProxyPorts ProxyPorts::pick() {
    // All four stay bound until each is known, so no two are the same.
    asio::io_context io;
    auto bk = bound_socket<asio::ip::tcp>(io);
    auto frnt = bound_socket<asio::ip::tcp>(io);
    auto out = bound_socket<asio::ip::udp>(io);
    auto in = bound_socket<asio::ip::udp>(io);
    const unsigned short tcp[] = {bk.local_endpoint().port(), frnt.local_endpoint().port()};
    const unsigned short udp[] = {out.local_endpoint().port(), in.local_endpoint().port()};
    if (udp[0] == tcp[0] || udp[0] == tcp[1] || udp[1] == tcp[0] || udp[1] == tcp[1]) return pick();
    return {tcp[0], tcp[1], udp[0], udp[1]};
}

std::vector<std::string> proxy_arguments(const ProxyPorts& ports, const std::filesystem::path& configuration_file,
                                         const std::filesystem::path& lock_dir) {
    return {"--webproxy_port_bk",  std::to_string(ports.webproxy_port_bk),
            "--webproxy_port_frnt", std::to_string(ports.webproxy_port_frnt),
            "--raw_calc_port_out",  std::to_string(ports.raw_calc_port_out),
            "--raw_calc_port_in",   std::to_string(ports.raw_calc_port_in),
            "--configuration_file", configuration_file.string(),
            "--lock_dir",           lock_dir.string()};
}

}  // namespace webproxy::test
