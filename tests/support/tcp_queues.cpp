#include "tests/support/tcp_queues.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace webproxy::test {

namespace {

using tcp = boost::asio::ip::tcp;

// An endpoint as /proc/net/tcp writes it: the address in network order read
// as a host number, and the port, both in hex ("0100007F:1F90").
std::string proc_text(const tcp::endpoint& endpoint) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", htonl(endpoint.address().to_v4().to_uint()), endpoint.port());
    return text;
}

struct Queues {
    unsigned long unacknowledged = 0;  // tx_queue: written, not yet acknowledged
    unsigned long unread = 0;          // rx_queue: received, not yet read
};

// The queues of the socket from local to remote, if the system lists it.
std::optional<Queues> queues_of(const std::string& local, const std::string& remote) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from != local || to != remote) continue;
        const auto colon = queues.find(':');
        if (colon == std::string::npos) return std::nullopt;
        return Queues{std::stoul(queues.substr(0, colon), nullptr, 16), std::stoul(queues.substr(colon + 1), nullptr, 16)};
    }
    return std::nullopt;
}

}  // namespace

bool read_by_peer(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto remote = ec ? tcp::endpoint{} : socket.remote_endpoint(ec);
    if (ec) return false;
    const auto ours = queues_of(proc_text(local), proc_text(remote));
    const auto theirs = queues_of(proc_text(remote), proc_text(local));
    return ours && theirs && ours->unacknowledged == 0 && theirs->unread == 0;
}

}  // namespace webproxy::test
