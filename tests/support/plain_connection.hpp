#pragma once
// A plain TCP connection and listener on the loopback, for handshakes and
// frames made by hand (a front end or a back end written on raw TCP).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy::test {

// The head of an HTTP answer: status code and the value of its Server header.
struct HttpAnswer {
    unsigned status = 0;  // 0: no answer (the connection ended or nothing came)
    std::optional<std::string> server;
};

// A plain TCP connection to or from 127.0.0.1:port, every wait bounded.
class PlainConnection {
public:
    // A receive buffer size of 0 keeps the default.
    explicit PlainConnection(unsigned short port, int receive_buffer = 0);
    // Takes over a connected socket (one that PlainListener accepted).
    struct Accepted {
        int fd;
    };
    explicit PlainConnection(Accepted accepted) : fd_(accepted.fd) {}
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    ~PlainConnection();

    // Writes a whole request (its head, blank line included) and reads the
    // head of the answer.
    HttpAnswer request(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // An opening handshake for target with these header lines (each "Name:
    // value"; no Host line is added) and the head of the answer.
    HttpAnswer handshake(const std::vector<std::string>& header_lines, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         std::string_view target = "/");
    // Writes as much of bytes as the peer takes, until everything is written,
    // the connection fails, or no byte has gone for `stall`. Returns the bytes written.
    std::size_t write_until_stalled(std::string_view bytes, std::chrono::milliseconds stall = std::chrono::seconds(1));
    // Reads until `done` holds for what has arrived, the peer closes, or the timeout passes.
    std::string read_until(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds timeout);
    // True once the peer has ended the connection (FIN or RST) within timeout;
    // whatever arrives before is read and dropped.
    bool wait_closed(std::chrono::milliseconds timeout);
    // True once the peer has reset the connection within timeout; reads nothing.
    bool wait_reset(std::chrono::milliseconds timeout);

    // As a back end: reads the opening handshake's request and answers it
    // with 101, these extra header lines ("{accept}" in one stands for the
    // right Sec-WebSocket-Accept value), then Upgrade, Connection and the
    // right Sec-WebSocket-Accept.
    // False when no whole request came within timeout.
    bool answer_opening_handshake(const std::vector<std::string>& extra_lines,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Ends this side's sending with FIN; the peer reads an end of file.
    void shutdown_send();

private:
    int fd_ = -1;
    std::string unread_;  // read past the end of an answer's head
};

// Connections that say nothing, opened one after another (20 at most) to a
// server out of descriptors: true once the server closes one at once
// (turns it away) rather than leaving it waiting. Those opened stay in
// visitors: some may have found a descriptor.
bool some_connection_turned_away(unsigned short port, std::vector<std::unique_ptr<PlainConnection>>& visitors);

// A plain TCP listener on 127.0.0.1:port (a back end written on raw TCP).
class PlainListener {
public:
    // A receive buffer size of 0 keeps the default; the connections accepted take it on.
    explicit PlainListener(unsigned short port, int receive_buffer = 0);
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;
    ~PlainListener();

    // The next connection, or nothing when none came within timeout.
    std::unique_ptr<PlainConnection> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
};

}  // namespace webproxy::test
