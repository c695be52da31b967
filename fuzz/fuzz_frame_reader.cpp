// Reads arbitrary bytes as a back end's WebSocket frames, whole and again cut
// into pieces as socket reads would cut them. Checks:
// - the two readings tell the same events, in the same order;
// - every text handed on is valid UTF-8 and within the size limit;
// - nothing is told after a close or a fault.
// The first byte sets the size of the pieces (1 to 256 bytes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "links/frame_reader.hpp"
#include "links/utf8.hpp"

namespace {

constexpr std::size_t max_message_size = 4096;

std::string describe(const webproxy::FrameEvent& event) {
    return std::to_string(static_cast<int>(event.kind)) + ":" + std::to_string(event.code) + ":" +
           event.error.message() + ":" + event.payload;
}

void check(const webproxy::FrameEvent& event, bool& ended) {
    using Kind = webproxy::FrameEvent::Kind;
    if (ended) std::abort();  // told after the end
    if (event.kind == Kind::text && (!webproxy::is_valid_utf8(event.payload) || event.payload.size() > max_message_size))
        std::abort();
    ended = event.kind == Kind::close || event.kind == Kind::fault;
}

std::vector<std::string> read(std::string_view bytes, std::size_t piece) {
    webproxy::FrameReader reader(max_message_size);
    std::vector<std::string> events;
    bool ended = false;
    std::string kept;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        kept += bytes.substr(at, piece);
        std::string_view unread = kept;
        while (auto event = reader.next(unread)) {
            check(*event, ended);
            events.push_back(describe(*event));
        }
        kept = std::string(unread);
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (read(bytes, bytes.size() + 1) != read(bytes, piece)) std::abort();
    return 0;
}
