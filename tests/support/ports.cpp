#include "tests/support/ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/poll.hpp"

namespace webproxy::test {

namespace asio = boost::asio;

namespace {

// Ports are handed out in turn from a range below the kernel's ephemeral
// ports. The kernel picks the local port of every outgoing connection (and of
// a bind to port 0) from the ephemeral range, so a port picked there may be
// taken by some test's connection before the proxy binds it. Below that
// range only these tests pick, and a counter shared by every test process of
// this user (a file held under flock) keeps two of them from being handed the
// same port at once.
struct PortRange {
    unsigned short first = 0;
    unsigned short last = 0;
};

PortRange picking_range() {
    unsigned ephemeral_first = 32768, ephemeral_last = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_first >> ephemeral_last;
    constexpr unsigned kFirst = 10000, kLeast = 4096;
    if (ephemeral_first > kFirst + kLeast) return {kFirst, static_cast<unsigned short>(ephemeral_first - 1)};
    if (ephemeral_last + kLeast < 65535) return {static_cast<unsigned short>(ephemeral_last + 1), 65535};
    return {};  // no room outside: the kernel picks
}

// The next port in turn, or 0 when the shared counter cannot be used.
unsigned short next_in_turn(const PortRange& range) {
    const std::string name = "webproxy-test-ports-" + std::to_string(::getuid());
    const int fd = ::open((std::filesystem::temp_directory_path() / name).c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    unsigned short port = 0;
    if (::flock(fd, LOCK_EX) == 0) {
        char text[16] = {};
        const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
        unsigned long last = length > 0 ? std::strtoul(text, nullptr, 10) : 0;
        if (last < range.first || last >= range.last) last = range.first + (::getpid() % (range.last - range.first));
        port = static_cast<unsigned short>(last + 1);
        const std::string next = std::to_string(port) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) < 0) port = 0;
    }
    ::close(fd);  // also releases the lock
    return port;
}

template <class Protocol>
typename Protocol::socket bound_socket(asio::io_context& io) {
    typename Protocol::socket socket(io);
    socket.open(Protocol::v4());
    static const PortRange range = picking_range();
    // A port in turn that something still holds is passed over.
    for (int attempt = 0; range.first != 0 && attempt < 256; ++attempt) {
        const unsigned short port = next_in_turn(range);
        if (port == 0) break;
        boost::system::error_code error;
        socket.bind({asio::ip::make_address_v4("127.0.0.1"), port}, error);
        if (!error) return socket;
    }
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
