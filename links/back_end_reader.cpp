#include "links/back_end_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace webproxy {

namespace http = boost::beast::http;

BackEndReader::BackEndReader(ClientHandshake handshake, std::size_t max_message_size)
    : handshake_(std::move(handshake)), frames_(max_message_size) {}

std::optional<BackEndEvent> BackEndReader::next(std::string_view& bytes) {
    switch (stage_) {
    case Stage::refused:
        return std::nullopt;
    case Stage::frames:
        if (auto event = frames_.next(bytes)) return BackEndEvent(std::move(*event));
        return std::nullopt;
    case Stage::answer:
        break;
    }
    if (bytes.empty()) return std::nullopt;
    // The parser takes the whole header at once, or nothing until it is there;
    // a 101 answer has no body, so it takes nothing beyond the header.
    boost::system::error_code error;
    bytes.remove_prefix(answer_.put(boost::asio::buffer(bytes.data(), bytes.size()), error));
    if (error == http::error::need_more) return std::nullopt;
    if (!error) error = handshake_.check(answer_.get());
    stage_ = error ? Stage::refused : Stage::frames;
    return HandshakeOutcome{error};
}

// As Beast's HTTP reading tells it.
boost::system::error_code BackEndReader::answer_cut_short() const {
    return answer_.got_some() ? http::error::partial_message : http::error::end_of_stream;
}

}  // namespace webproxy
