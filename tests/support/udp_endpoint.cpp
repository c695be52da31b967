/*
 * Blocking UDP on the loopback address: the constructor binds and keeps the port really in use,
 * receive waits in poll before it reads.
 */
#include "tests/support/udp_endpoint.hpp"

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <vector>

namespace webproxy::test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

UdpEndpoint::UdpEndpoint(unsigned short port) : socket_(io_, {asio::ip::make_address_v4("127.0.0.1"), port}) {
    port_ = socket_.local_endpoint().port();
}

std::optional<std::string> UdpEndpoint::receive(std::chrono::milliseconds timeout) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    // Both a timeout (0) and a failed poll (-1) come back as nothing.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than a UDP payload can be, so no datagram is cut short.
    std::vector<char> buffer(65536);
    const std::size_t size = socket_.receive(asio::buffer(buffer));
    return std::string(buffer.data(), size);
}

void UdpEndpoint::send_to(unsigned short port, std::string_view bytes) {
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint{asio::ip::make_address_v4("127.0.0.1"), port});
}

}  // namespace webproxy::test
