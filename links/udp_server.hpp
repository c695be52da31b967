#pragma once
// The engine-result link: receives the raw-calculation engine's datagrams and
// puts the text of each on webserverOutQueue.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "core/console.hpp"
#include "core/events.hpp"
#include "links/engine_silence.hpp"
#include "links/port.hpp"
#include "links/text_queue.hpp"
#include "links/worker.hpp"

namespace webproxy {

class UdpServer : public Worker {
public:
    // events: told whether the port is bound, and of answers and drops (null:
    // nobody watches). silence: told of each answer (null: not watched).
    UdpServer(std::string host, Port port, TextQueue& webserverOutQueue, Events* events = nullptr,
              EngineSilence* silence = nullptr);
    ~UdpServer() override;

    // Binds the port, before start(): a port that cannot be bound is reported
    // on standard error (false), and the proxy runs on without the engine's
    // answers. run() binds if this has not been called.
    bool bind();
    // Receives until the process ends; a port that is not bound ends the worker.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

private:
    void do_receive();
    void on_receive(const boost::system::error_code& ec, std::size_t size);
    void report_dropped(std::size_t size);

    std::string host_;
    Port port_;
    TextQueue& webserverOutQueue;
    Events* const events_;
    EngineSilence* const silence_;

    bool bound_ = false;
    bool bind_tried_ = false;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_{io_};
    boost::asio::ip::udp::endpoint sender_;
    // Larger than the largest UDP payload over IPv4, so every datagram comes whole.
    std::array<char, 65536> buffer_{};
    // Any local program can send junk as fast as it likes: at most one line a second.
    ErrorReport dropped_reports_;
};

}  // namespace webproxy
