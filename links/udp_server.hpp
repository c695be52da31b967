#pragma once
// The engine-result link: receives the raw-calculation engine's datagrams and
// puts the text of each on webserverOutQueue.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "links/port.hpp"
#include "links/report_limiter.hpp"
#include "links/text_queue.hpp"
#include "links/worker.hpp"

namespace webproxy {

class Metrics;

class UdpServer : public Worker {
public:
    UdpServer(std::string host, Port port, TextQueue& webserverOutQueue);
    ~UdpServer() override;

    // Binds, then receives until the process ends. A port that cannot be
    // bound is reported on standard error and ends the worker.
    void run() override;
    boost::asio::io_context& event_loop() override { return io_; }

    // Counts answers and drops; call before start().
    void set_metrics(Metrics& metrics) { metrics_ = &metrics; }

private:
    void do_receive();
    void on_receive(const boost::system::error_code& ec, std::size_t size);
    void report_dropped(std::size_t size);

    std::string host_;
    Port port_;
    TextQueue& webserverOutQueue;
    Metrics* metrics_ = nullptr;

    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_{io_};
    boost::asio::ip::udp::endpoint sender_;
    // Larger than the largest UDP payload over IPv4, so every datagram comes whole.
    std::array<char, 65536> buffer_{};
    // Any local program can send junk as fast as it likes: at most one line a second.
    ReportLimiter dropped_reports_{std::chrono::seconds(1)};
};

}  // namespace webproxy
