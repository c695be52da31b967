#include "links/udp_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "formats/console.hpp"

namespace webproxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

UdpClient::UdpClient(std::string host, Port port, TextQueue& socketOutQueue, Events* events)
    : host_(std::move(host)),
      port_(port),
      socketOutQueue(socketOutQueue),
      events_(events),
      dropped_reports_({write_error_line, events}, std::chrono::seconds(1), "more dropped") {}

UdpClient::~UdpClient() {
    socketOutQueue.set_listener(nullptr);
    io_.stop();
    join();
}

void UdpClient::run() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host_, ec);
    if (!ec) socket_.open(udp::v4(), ec);
    if (ec) {
        print_error_line("- WebSocket Proxy UDP Client Error : cannot send to " + host_ + ":" + std::to_string(port_) +
                         ": " + ec.message());
        return;
    }
    engine_ = udp::endpoint(address, port_);
    // Every put wakes this loop; texts already queued go out at once.
    socketOutQueue.set_listener([this] { asio::post(io_, [this] { send_queued(); }); });
    send_queued();
    io_.run();
}

// Sending on this worker's own thread: a datagram send does not wait for any peer.
void UdpClient::send_queued() {
    while (auto text = socketOutQueue.try_take()) {
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(*text), engine_, 0, ec);
        // A refused or oversized packet is dropped; the engine expects each packet whole.
        if (!ec) continue;
        if (events_) events_->engine_datagram_dropped(DatagramDrop::send_failed);
        dropped_reports_("- WebSocket Proxy UDP Client Error : dropped a packet of " + std::to_string(text->size()) +
                         " bytes: " + ec.message());
    }
}

}  // namespace webproxy
