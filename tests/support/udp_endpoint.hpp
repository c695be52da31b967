#pragma once
// A UDP socket bound on 127.0.0.1 that plays the raw-calculation engine:
// receives the proxy's datagrams and sends datagrams to the proxy.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace webproxy::test {

using namespace std::chrono_literals;

class UdpEndpoint {
public:
    // Port 0 picks a free one.
    explicit UdpEndpoint(unsigned short port = 0);

    unsigned short port() const { return port_; }

    // The bytes of the next datagram, or nothing within timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
    void send_to(unsigned short port, std::string_view bytes);

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    unsigned short port_ = 0;
};

}  // namespace webproxy::test
