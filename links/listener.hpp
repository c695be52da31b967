#pragma once
// Opening a TCP server's listening socket on the loopback address.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "links/port.hpp"

namespace webproxy {

// Opens, binds (address reuse on) and listens on host:port; the error when
// any step fails.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, Port port);

}  // namespace webproxy
