#include "links/udp_client.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "core/console.hpp"

namespace webproxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Often enough that a change is told within a second, or within a thirtieth
// of a shorter threshold.
std::chrono::milliseconds check_interval(EngineSilence::Clock::duration threshold) {
    using std::chrono::milliseconds;
    return std::clamp(std::chrono::duration_cast<milliseconds>(threshold / 30), milliseconds(10), milliseconds(1000));
}

}  // namespace

UdpClient::UdpClient(std::string host, Port port, TextQueue& socketOutQueue, Events* events, EngineSilence* silence)
    : host_(std::move(host)),
      port_(port),
      socketOutQueue(socketOutQueue),
      events_(events),
      silence_(silence),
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
    if (silence_) watch_silence();
    io_.run();
}

// Sending on this worker's own thread: a datagram send does not wait for any
// peer. The packets sent together are told of once.
void UdpClient::send_queued() {
    std::size_t sent = 0;
    std::size_t sent_bytes = 0;
    while (auto text = socketOutQueue.try_take()) {
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(*text), engine_, 0, ec);
        if (!ec) {
            ++sent;
            sent_bytes += text->size();
            continue;
        }
        // A refused or oversized packet is dropped; the engine expects each packet whole.
        if (events_) events_->engine_datagram_dropped(DatagramDrop::send_failed, text->size());
        dropped_reports_("- WebSocket Proxy UDP Client Error : dropped a packet of " + std::to_string(text->size()) +
                         " bytes: " + ec.message());
    }
    if (sent == 0) return;
    if (events_) events_->engine_bytes_sent(sent_bytes);
    if (silence_) silence_->packets_sent(EngineSilence::Clock::now());
}

void UdpClient::watch_silence() {
    silence_timer_.expires_after(check_interval(silence_->threshold()));
    silence_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        report(silence_->check(EngineSilence::Clock::now()));
        watch_silence();
    });
}

void UdpClient::report(EngineSilence::Change change) {
    if (change == EngineSilence::Change::none) return;
    const bool silent = change == EngineSilence::Change::fell_silent;
    if (events_) events_->engine_silent(silent);
    LineSink{write_error_line, events_}(silent ? engine_silent_line(silence_->threshold(), host_ + ":" +
                                                                                            std::to_string(port_))
                                               : engine_answers_again_line(silence_->last_silence()));
}

}  // namespace webproxy
