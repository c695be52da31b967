#pragma once
// The analysis-packet link: sends every text put on socketOutQueue to the
// raw-calculation engine as one datagram, in queue order.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "links/port.hpp"
#include "links/text_queue.hpp"
#include "links/worker.hpp"

namespace webproxy {

class Metrics;

class UdpClient : public Worker {
public:
    UdpClient(std::string host, Port port, TextQueue& socketOutQueue);
    ~UdpClient() override;

    // Opens the socket, then sends until the process ends.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

    // Counts packets sent and dropped; call before start().
    void set_metrics(Metrics& metrics) { metrics_ = &metrics; }

private:
    void send_queued();

    std::string host_;
    Port port_;
    TextQueue& socketOutQueue;
    Metrics* metrics_ = nullptr;

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    boost::asio::ip::udp::socket socket_{io_};
    boost::asio::ip::udp::endpoint engine_;
};

}  // namespace webproxy
