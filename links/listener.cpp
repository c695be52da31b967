/*
 * Accepts connections on an IPv4 address one after another and hands each to a callback, carrying
 * on after failures. open has to succeed before start, which sets off do_accept; that renews
 * itself after each connection, or by way of on_accept_failed after a pause. A descriptor kept in
 * reserve lets a waiting connection be turned away when descriptors run out.
 */
#include "links/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/console.hpp"

namespace webproxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Listener::Listener(asio::io_context& loop, std::string failure_line, Events* events)
    : acceptor_(loop),
      pause_(loop),
      failures_({write_error_line, events}, std::chrono::minutes(1)),
      failure_line_(std::move(failure_line)) {}

Listener::~Listener() {
    if (spare_descriptor_ >= 0) ::close(spare_descriptor_);
}

// Each step runs only if those before it succeeded, so the first error is the one returned.
boost::system::error_code Listener::open(const std::string& host, Port port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    const asio::ip::tcp::endpoint endpoint{address, port};
    if (!ec) acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.native_non_blocking(true, ec);  // drop_one_waiting_connection never waits
    if (!ec) spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return ec;
}

void Listener::start(std::function<void(socket_type)> on_accept, std::function<void()> on_turned_away) {
    on_accept_ = std::move(on_accept);
    on_turned_away_ = std::move(on_turned_away);
    do_accept();
}

void Listener::do_accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, socket_type socket) {
        // The accept was cancelled, as when the acceptor closes: the loop ends without touching a
        // member.
        if (ec == asio::error::operation_aborted) return;
        if (ec) return on_accept_failed(ec);
        on_accept_(std::move(socket));
        do_accept();
    });
}

void Listener::on_accept_failed(const boost::system::error_code& ec) {
    failures_(failure_line_ + ": " + ec.message());
    if (ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system)
        drop_one_waiting_connection();
    // A connection that could not be accepted stays waiting, so trying again at once could fail in
    // a tight loop; this allows about ten tries a second.
    pause_.expires_after(100ms);
    pause_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) do_accept();
    });
}

// The spare descriptor makes room to accept one waiting connection and close it.
void Listener::drop_one_waiting_connection() {
    if (spare_descriptor_ < 0) return;
    ::close(spare_descriptor_);
    // Being non-blocking, this returns -1 at once if the waiting connection has gone meanwhile.
    const int waiting = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (waiting >= 0) {
        ::close(waiting);
        if (on_turned_away_) on_turned_away_();
    }
    // Takes the reserve back for the next shortage; if that fails, the value is negative and later
    // calls return at the top.
    spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace webproxy
