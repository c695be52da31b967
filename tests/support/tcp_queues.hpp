#pragma once
// What a loopback TCP connection still holds between two processes: bytes
// not yet acknowledged by the peer's system, and bytes its system received
// that the peer has not read. For a test that must know its peer has read
// what was sent (before dropping the connection, say) when the peer says
// nothing.

#include <boost/asio/ip/tcp.hpp>

namespace webproxy::test {

// True once everything written on socket (a connection on 127.0.0.1) has
// been read by the process at the other end. False while it has not, or
// when the system does not show the connection.
bool read_by_peer(const boost::asio::ip::tcp::socket& socket);

}  // namespace webproxy::test
