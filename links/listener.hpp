#pragma once
// Opening a TCP server's listening socket on the loopback address.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "links/port.hpp"

namespace webproxy {

// Opens, binds (address reuse on) and listens on host:port; the error when
// any step fails. Acceptor: a TCP acceptor of any executor type.
template <class Acceptor>
boost::system::error_code open_listener(Acceptor& acceptor, const std::string& host, Port port) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(host, ec);
    const boost::asio::ip::tcp::endpoint endpoint{address, port};
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace webproxy
