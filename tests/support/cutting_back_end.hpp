#pragma once

#include <memory>
#include <string>

namespace webproxy::test {

// A back end on 127.0.0.1:port, on a thread of its own: accepts one
// connection, sends `whole` as one message, then the first two of three
// frames of `cut`, and once the proxy has read them drops the connection
// (RST) without a closing handshake.
class CuttingBackEnd {
public:
    CuttingBackEnd(unsigned short port, std::string whole, std::string cut);
    ~CuttingBackEnd();
    // True once the connection was dropped as planned; waits for the thread.
    bool finished();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace webproxy::test
