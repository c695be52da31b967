#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace webproxy::test {

// A WebSocket client driven step by step with blocking calls.
class RawFrontEnd {
public:
    // Connects the TCP socket; a receive buffer size of 0 keeps the default.
    explicit RawFrontEnd(unsigned short port, int receive_buffer = 0);
    ~RawFrontEnd();

    void handshake();
    // Writes raw bytes on the TCP connection (a partial or bad handshake).
    void write_raw(std::string_view bytes);
    std::string read();
    // Reads some bytes of the next message without waiting for its end.
    void read_some();
    void send(std::string_view text);
    // Closing handshake; the proxy's data frames that are still on the way are discarded.
    void close();
    // Drops the connection without a closing handshake: RST, not FIN.
    void reset();
    // Ends the TCP connection with FIN, without a closing handshake.
    void close_tcp();
    // Unblocks a read waiting on another thread.
    void shutdown();
    // From now on its system acknowledges what it receives only after the
    // usual delay (at least 40 ms), even once it has been read (TCP_QUICKACK off).
    void delay_acknowledgements();
    // The socket's receive buffer as the system keeps it (twice what was asked).
    int receive_buffer_size();
    // Bytes received and not yet read.
    std::size_t unread_bytes();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace webproxy::test
