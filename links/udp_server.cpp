/*
 * Takes datagrams from one bound IPv4 port and queues the text of those that are valid UTF-8,
 * while the others are only counted and reported. Each completed receive starts the next one, so a
 * single receive is outstanding and buffer_ and sender_ serve one datagram at a time. A failed
 * bind leaves run() nothing to do, and it returns without entering the loop.
 */
#include "links/udp_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "core/console.hpp"
#include "formats/utf8.hpp"

namespace webproxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

UdpServer::UdpServer(std::string host, Port port, TextQueue& webserverOutQueue, Events* events,
                     EngineSilence* silence)
    : host_(std::move(host)),
      port_(port),
      webserverOutQueue(webserverOutQueue),
      events_(events),
      silence_(silence),
      dropped_reports_({write_error_line, events}, std::chrono::seconds(1), "more dropped") {}

UdpServer::~UdpServer() {
    // The pending receive keeps io_.run() from returning, so joining before the stop would wait
    // for ever.
    io_.stop();
    join();
}

bool UdpServer::bind() {
    // Set even if binding fails, so that run() does not try again and report the same error twice.
    bind_tried_ = true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host_, ec);
    // Each step runs only if the one before succeeded, so ec keeps the first error.
    if (!ec) socket_.open(udp::v4(), ec);
    if (!ec) socket_.bind({address, port_}, ec);
    bound_ = !ec;
    if (events_) events_->engine_listening(bound_);
    if (ec)
        print_error_line("- WebSocket Proxy UDP Server Error : cannot bind " + host_ + ":" + std::to_string(port_) +
                         ": " + ec.message() + " (the engine's answers cannot reach the front ends)");
    return bound_;
}

void UdpServer::run() {
    if (!bind_tried_) bind();
    if (!bound_) return;
    do_receive();
    io_.run();
}

void UdpServer::do_receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& ec, std::size_t size) { on_receive(ec, size); });
}

void UdpServer::on_receive(const boost::system::error_code& ec, std::size_t size) {
    if (ec == asio::error::operation_aborted) return;
    // Errors of one receive (such as a port-unreachable notice) do not end the link.
    if (!ec) {
        std::string text(buffer_.data(), size);
        if (is_valid_utf8(text)) {
            if (silence_) silence_->answer_received();
            // Must come before the put, which moves the text away.
            if (events_) events_->engine_answer(text);
            webserverOutQueue.put(std::move(text));
        } else {
            report_dropped(size);
        }
    }
    // Comes last because the next receive overwrites buffer_ and sender_, which report_dropped()
    // still reads.
    do_receive();
}

// Every drop is counted; the line is rate-limited, the next one telling how
// many were left out.
void UdpServer::report_dropped(std::size_t size) {
    if (events_) events_->engine_datagram_dropped(DatagramDrop::not_utf8, size);
    dropped_reports_("- WebSocket Proxy UDP Server Error : dropped a datagram of " + std::to_string(size) +
                     " bytes from port " + std::to_string(sender_.port()) + " that is not valid UTF-8");
}

}  // namespace webproxy
