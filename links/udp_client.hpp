#pragma once
// The analysis-packet link: sends every text put on socketOutQueue to the
// raw-calculation engine as one datagram, in queue order.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "core/console.hpp"
#include "core/events.hpp"
#include "links/engine_silence.hpp"
#include "links/port.hpp"
#include "links/text_queue.hpp"
#include "links/worker.hpp"

namespace webproxy {

class UdpClient : public Worker {
public:
    // events: told of bytes sent, packets that could not be sent and the
    // engine's silence (null: nobody watches). silence: told of the packets
    // sent, and checked on this worker's loop, which writes a line on standard
    // error when the engine falls silent and when it answers again (null: not
    // watched).
    UdpClient(std::string host, Port port, TextQueue& socketOutQueue, Events* events = nullptr,
              EngineSilence* silence = nullptr);
    ~UdpClient() override;

    // Opens the socket, then sends until the process ends.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

private:
    void send_queued();
    void watch_silence();
    void report(EngineSilence::Change change);

    std::string host_;
    Port port_;
    TextQueue& socketOutQueue;
    Events* const events_;
    EngineSilence* const silence_;
    // An engine that refuses every packet must not flood the console: at most one line a second.
    ErrorReport dropped_reports_;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    boost::asio::ip::udp::socket socket_{io_};
    boost::asio::ip::udp::endpoint engine_;
    boost::asio::steady_timer silence_timer_{io_};
};

}  // namespace webproxy
