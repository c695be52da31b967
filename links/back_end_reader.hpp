#pragma once
// What the back end sends on a new connection, in the order it comes: the
// answer to the opening handshake, then frames. Both are read from the one
// buffer that the back-end link reads the socket into: the answer's header
// is taken from its front, and whatever came after it in the same read stays
// there for the frame reader. No byte is ever held in two places, so none can
// be lost or read twice at the seam, however the reads cut the bytes.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "links/client_handshake.hpp"
#include "links/frame_reader.hpp"

namespace webproxy {

// The answer has been read: no error when the connection is open.
struct HandshakeOutcome {
    boost::system::error_code error;
};

using BackEndEvent = std::variant<HandshakeOutcome, FrameEvent>;

class BackEndReader {
public:
    BackEndReader(ClientHandshake handshake, std::size_t max_message_size);

    const ClientHandshake& handshake() const { return handshake_; }
    bool open() const { return stage_ == Stage::frames; }

    // Reads from the front of bytes, removing what it has used, until it has
    // something to tell: first the handshake's outcome, then frame events.
    // Nothing while bytes end inside the answer's header or a frame (they
    // stay in bytes: pass them again with what follows). After a refused
    // answer, a close or a fault nothing more is read.
    std::optional<BackEndEvent> next(std::string_view& bytes);

    // What to report when the back end ends the connection before its answer is whole.
    boost::system::error_code answer_cut_short() const;

private:
    enum class Stage { answer, frames, refused };

    ClientHandshake handshake_;
    boost::beast::http::response_parser<boost::beast::http::empty_body> answer_;
    FrameReader frames_;
    Stage stage_ = Stage::answer;
};

}  // namespace webproxy
