#include "links/listener.hpp"

namespace webproxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code open_listener(tcp::acceptor& acceptor, const std::string& host, Port port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    const tcp::endpoint endpoint{address, port};
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace webproxy
