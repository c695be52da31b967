/*
 * Hands texts from the queue to idle front ends, one at a time and in turn, on a single event-loop
 * thread. A put only posts a wake-up to that loop; share_out() then does the work, and also runs
 * whenever a session becomes idle or is forgotten. Each text gets a rising number as it leaves for
 * a session, and one that comes back keeps its number, which decides who may take it next.
 */
#include "links/websocket_server.hpp"

#include <boost/asio/post.hpp>

#include "core/console.hpp"

namespace webproxy {

namespace asio = boost::asio;

WebSocketServer::WebSocketServer(std::string host, Port port, TextQueue& webserverOutQueue,
                                 const OriginPolicy& origin_policy, Events* events)
    : host_(std::move(host)),
      port_(port),
      webserverOutQueue(webserverOutQueue),
      events_(events),
      origin_policy_(origin_policy) {
    // The callback captures events and not this, so it uses no member of the server.
    webserverOutQueue.watch_growth(queue_report_threshold, [events](QueueGrowth::Change change, QueueLevel level) {
        const std::string threshold = std::to_string(queue_report_threshold >> 20) + " MiB";
        LineSink{write_error_line, events}("- WebSocket Proxy Server Queue : " + std::to_string(level.texts) + " texts, " +
                         std::to_string(level.bytes) + " bytes wait for front ends" +
                         (change == QueueGrowth::Change::grew ? " (over " + threshold + ": front ends do not keep up)"
                                                              : " (back under " + threshold + ")"));
    });
}

// The order matters: puts stop calling wake() first, then the stopped loop lets run() return, and
// join() waits for that before the members go.
WebSocketServer::~WebSocketServer() {
    webserverOutQueue.set_listener(nullptr);
    loop_.stop();
    join();
}

bool WebSocketServer::listen() {
    const auto ec = listener_.open(host_, port_);
    if (ec)
        print_error_line("- WebSocket Proxy Server Error : cannot listen on " + host_ + ":" + std::to_string(port_) +
                         ": " + ec.message());
    return !ec;
}

void WebSocketServer::run() {
    // Texts queued before this point get no wake-up; the first session to become idle fetches
    // them.
    webserverOutQueue.set_listener([this] { wake(); });
    listener_.start(
        [this](Listener::socket_type socket) {
            // The base is private, so the conversion has to happen here, inside a member, and not
            // within make_shared.
            FrontEndSession::Server& server = *this;
            std::make_shared<FrontEndSession>(std::move(socket), origin_policy_, server, events_)->start();
        },
        [this] {
            if (events_) events_->frontend_refused(FrontEndRefusal::no_descriptor);
        });
    loop_.run();
}

void WebSocketServer::report_refused(const std::string& reason, const std::string& origin, const std::string& host) {
    refusals_("- WebSocket Proxy Server Refused : " + reason + ": Origin " + origin + ", Host " + host);
}

// Called on the putting thread after every put: at most one wake-up waits on
// the loop at a time, however fast texts come.
void WebSocketServer::wake() {
    if (!wake_posted_.exchange(true))
        asio::post(loop_, [this] {
            // Cleared before sharing out, so that a put during share_out() posts another wake-up;
            // cleared afterwards, a text put after the last look at the queue could lie there
            // unnoticed.
            wake_posted_ = false;
            share_out();
        });
}

// With A, B and C idle and two texts, A and B take one each, C goes back empty-handed, and a
// second round that hands out nothing ends the loop.
void WebSocketServer::share_out() {
    for (bool handed_out = true; handed_out && !idle_.empty();) {
        handed_out = false;
        // One round: each idle front end in turn, back to the end of the line.
        for (std::size_t turns = idle_.size(); turns > 0 && !idle_.empty(); --turns) {
            auto session = std::move(idle_.front());
            idle_.pop_front();
            if (!session->ready_for_text()) {
                // The session is now out of idle_ and gets no turn until idle() is called for it.
                session->wait_for_room();
                continue;
            }
            auto text = next_text_for(*session);
            if (!text) {
                // The round goes on, as a later session may be allowed a given-back text that this
                // one is not.
                idle_.push_back(std::move(session));
                continue;
            }
            handed_out = true;
            if (session->send(std::move(*text))) idle_.push_back(std::move(session));
        }
    }
}

std::optional<NumberedText> WebSocketServer::next_text_for(const FrontEndSession& session) {
    if (!given_back_.empty())
        if (auto text = given_back_.take_after(session.last_number())) return text;
    if (taken_.empty()) webserverOutQueue.take_batch(taken_, batch_bytes);
    if (taken_.empty()) return std::nullopt;
    // Numbers start at 1.
    NumberedText text{++texts_taken_, std::move(taken_.front())};
    taken_.pop_front();
    return text;
}

void WebSocketServer::wsServerhandler(std::shared_ptr<FrontEndSession> session) {
    print_line("- WebSocket Proxy Server Started");
    idle(std::move(session));
}

void WebSocketServer::idle(std::shared_ptr<FrontEndSession> session) {
    idle_.push_back(std::move(session));
    share_out();
}

void WebSocketServer::give_back(NumberedText text) { given_back_.add(std::move(text)); }

void WebSocketServer::forget(const FrontEndSession* session) {
    std::erase_if(idle_, [session](const auto& entry) { return entry.get() == session; });
    share_out();  // a text given back goes out at once if a front end may take it
}

}  // namespace webproxy
