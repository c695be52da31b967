/*
 * Talks over bare TCP sockets, so that a test decides which bytes go out and when it reads. The
 * sockets are non-blocking, and the waiting is done in poll with a time limit. request() cuts the
 * reply after its head and keeps the rest in unread_, which the next read_until() hands out first
 * and wait_closed() discards. A PlainListener gives the same kind of connection for the accepting
 * side, where answer_opening_handshake() plays the server.
 */
#include "tests/support/plain_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "links/client_handshake.hpp"

namespace webproxy::test {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0, because poll takes a negative time as no limit at all.
int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

PlainConnection::PlainConnection(unsigned short port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // Set before connect, since the window scale that TCP agrees on while connecting depends on
    // the buffer size.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    // The socket turns writable when the attempt is over, whether it worked or not; SO_ERROR tells
    // which.
    pollfd ready{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&ready, 1, 5000) != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

PlainConnection::~PlainConnection() { ::close(fd_); }

// The key is fixed, so the right Sec-WebSocket-Accept is the same each time. header_lines are
// given without line ends.
HttpAnswer PlainConnection::handshake(const std::vector<std::string>& header_lines, std::chrono::milliseconds timeout,
                                      std::string_view target) {
    std::string request = "GET " + std::string(target) +
                          " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& line : header_lines) request += line + "\r\n";
    request += "\r\n";
    return this->request(request, timeout);
}

HttpAnswer PlainConnection::request(std::string_view request, std::chrono::milliseconds timeout) {
    if (write_until_stalled(request, timeout) != request.size()) return {};
    std::string head = read_until([](std::string_view got) { return got.find("\r\n\r\n") != got.npos; }, timeout);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos || !head.starts_with("HTTP/1.1 ")) return {};
    // Frames may arrive in the same read as the head; they are kept for the next read_until().
    unread_ = head.substr(end + 4);
    // Keeps the line end of the last header, so that each line in the loop below has one. The
    // final line end, with nothing after it, stops the loop.
    head.resize(end + 2);
    // "HTTP/1.1 " has 9 characters, so atoi starts at the status code and stops at the space
    // behind it.
    HttpAnswer answer{static_cast<unsigned>(std::atoi(head.c_str() + 9)), std::nullopt};
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
        const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() >= 7 && strncasecmp(line.c_str(), "server:", 7) == 0)
            answer.server = line.substr(line.find_first_not_of(' ', 7));
    }
    return answer;
}

// stall limits the time without progress, not the whole write: with 500 ms, a peer that makes room
// every 400 ms keeps it going. Returns the bytes the system took, which the peer need not have
// read.
std::size_t PlainConnection::write_until_stalled(std::string_view bytes, std::chrono::milliseconds stall) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test program.
        const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(stall.count())) != 1 || (ready.revents & (POLLERR | POLLHUP))) break;
    }
    return written;
}

// Returns what has come even if done was never satisfied, so callers check the text again. done is
// asked first about the bytes left in unread_, which may be enough without a read.
std::string PlainConnection::read_until(const std::function<bool(std::string_view)>& done,
                                        std::chrono::milliseconds timeout) {
    std::string got = std::exchange(unread_, {});
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (!done(got)) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, milliseconds_left(deadline)) != 1) break;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads and throws away what still comes, because the end of the stream shows only after the data
// before it. A reset counts as closed too.
bool PlainConnection::wait_closed(std::chrono::milliseconds timeout) {
    unread_.clear();
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, milliseconds_left(deadline)) != 1) return false;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// Reads nothing, so unread data neither gets lost nor ends the wait. A plain close by the peer is
// not reported either while this side can still send.
bool PlainConnection::wait_reset(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, 0, 0};  // POLLERR and POLLHUP are reported unasked
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1 && (ready.revents & (POLLERR | POLLHUP)) != 0;
}

// Visitors that are let in stay open in the caller's vector and keep their places taken. Up to 20
// are tried for 2 s each, so a false may take 40 s.
bool some_connection_turned_away(unsigned short port, std::vector<std::unique_ptr<PlainConnection>>& visitors) {
    for (int i = 0; i < 20; ++i) {
        visitors.push_back(std::make_unique<PlainConnection>(port));
        if (visitors.back()->wait_closed(std::chrono::seconds(2))) return true;
    }
    return false;
}

bool PlainConnection::answer_opening_handshake(const std::vector<std::string>& extra_lines,
                                               std::chrono::milliseconds timeout) {
    const std::string request =
        read_until([](std::string_view got) { return got.find("\r\n\r\n") != got.npos; }, timeout);
    const std::string_view key_field = "Sec-WebSocket-Key: ";
    const auto key_at = request.find(key_field);
    if (request.find("\r\n\r\n") == std::string::npos || key_at == std::string::npos) return false;
    const auto key_from = key_at + key_field.size();
    const std::string key = request.substr(key_from, request.find("\r\n", key_from) - key_from);
    const std::string accept = websocket_accept(key);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
    for (std::string line : extra_lines) {
        // The first "{accept}" in a line, 8 characters long, gives way to the computed value, so a
        // test can put the right value into header lines of its own.
        if (const auto at = line.find("{accept}"); at != std::string::npos) line.replace(at, 8, accept);
        answer += line + "\r\n";
    }
    answer += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
    return write_until_stalled(answer, timeout) == answer.size();
}

// Ends only the sending direction: the peer sees end of file, while this side can still read.
void PlainConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

PlainListener::PlainListener(unsigned short port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted connections take over this size, so it has to be set before listen.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
}

PlainListener::~PlainListener() { ::close(fd_); }

std::unique_ptr<PlainConnection> PlainListener::accept(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The visitor may be gone again between poll and accept; the non-blocking socket then gives an
    // error and does not wait.
    if (fd < 0) return nullptr;
    return std::make_unique<PlainConnection>(PlainConnection::Accepted{fd});
}

}  // namespace webproxy::test
