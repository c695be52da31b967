/*
 * Makes the upgrade request for one connection and judges the answer to it. The constructor turns
 * fresh random bytes into key_ and puts that key in the request; check derives the expected accept
 * value from the same key_, so an answer must go to the object whose request was sent. Checking
 * changes nothing in the object, and the first test that fails decides the error. Failures that
 * Beast has a name for use its codes, the others go through the category below.
 */
#include "links/client_handshake.hpp"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdint>

#include "links/websocket_frame.hpp"

namespace webproxy {

namespace http = boost::beast::http;
using websocket_error = boost::beast::websocket::error;

namespace {

class HandshakeCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "webproxy.handshake"; }
    std::string message(int value) const override {
        switch (static_cast<HandshakeError>(value)) {
        case HandshakeError::extension_not_offered:
            return "The WebSocket handshake answer agreed to an extension that was not offered";
        case HandshakeError::subprotocol_not_offered:
            return "The WebSocket handshake answer chose a subprotocol that was not offered";
        case HandshakeError::accept_repeated:
            return "The WebSocket handshake answer had more than one Sec-WebSocket-Accept";
        }
        // Reached when an error code holds a number outside the enum, since any int can be paired
        // with this category.
        return "The WebSocket handshake answer was refused";
    }
};

// The raw encoder writes exactly the computed length, padding included and no terminator, so the
// string is sized beforehand: 16 bytes give 24 characters, 20 give 28.
std::string base64(const std::uint8_t* data, std::size_t size) {
    std::string text(BASE64_ENCODE_RAW_LENGTH(size), '\0');
    base64_encode_raw(text.data(), size, data);
    return text;
}

// The lines of one field are one list, as if joined by commas: a token or a
// name on any of them counts.
bool lists_token(const http::response_header<>& answer, http::field field, boost::beast::string_view token) {
    const auto [first, last] = answer.equal_range(field);
    // The token comparison ignores case, so "keep-alive, Upgrade" lists "upgrade".
    return std::any_of(first, last, [token](const auto& line) { return http::token_list{line.value()}.exists(token); });
}

// A field that names something (not only blanks) on any of its lines.
bool names_something(const http::response_header<>& answer, http::field field) {
    const auto [first, last] = answer.equal_range(field);
    return std::any_of(first, last, [](const auto& line) {
        return line.value().find_first_not_of(" \t") != boost::beast::string_view::npos;
    });
}

}  // namespace

bool is_websocket_key(std::string_view key) {
    constexpr std::size_t key_bytes = 16;
    constexpr std::size_t key_length = BASE64_ENCODE_RAW_LENGTH(key_bytes);  // with its padding
    // This must come before decoding: the buffer below is sized for 24 characters, and a longer
    // key could overrun it.
    if (key.size() != key_length) return false;
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    std::array<std::uint8_t, BASE64_DECODE_LENGTH(key_length)> bytes;
    std::size_t size = bytes.size();
    // The length alone does not settle it: 24 characters without padding decode to 18 bytes, so
    // the decoded size is compared too. The final step refuses a text whose padding is incomplete.
    return base64_decode_update(&decoder, &size, bytes.data(), key.size(), key.data()) &&
           base64_decode_final(&decoder) && size == key_bytes;
}

boost::system::error_code make_error_code(HandshakeError error) {
    // Error codes keep a pointer to their category, so this one object must outlive them all.
    static const HandshakeCategory category;
    return {static_cast<int>(error), category};
}

ClientHandshake::ClientHandshake(std::string_view host, std::string_view target) {
    std::array<std::uint8_t, 16> nonce;
    fill_random(nonce.data(), nonce.size());
    key_ = base64(nonce.data(), nonce.size());
    request_.method(http::verb::get);
    request_.target(target);
    request_.version(11);
    request_.set(http::field::host, host);
    request_.set(http::field::upgrade, "websocket");
    request_.set(http::field::connection, "upgrade");
    request_.set(http::field::sec_websocket_key, key_);
    request_.set(http::field::sec_websocket_version, "13");
}

boost::system::error_code ClientHandshake::check(const http::response_header<>& answer) const {
    if (answer.result() != http::status::switching_protocols) return websocket_error::upgrade_declined;
    if (answer.version() != 11) return websocket_error::bad_http_version;
    // Counting first tells a missing field from one that is there without the needed token; the
    // two have different errors.
    if (answer.count(http::field::connection) == 0) return websocket_error::no_connection;
    if (!lists_token(answer, http::field::connection, "upgrade")) return websocket_error::no_connection_upgrade;
    if (answer.count(http::field::upgrade) == 0) return websocket_error::no_upgrade;
    if (!lists_token(answer, http::field::upgrade, "websocket")) return websocket_error::no_upgrade_websocket;
    const auto accept = answer.find(http::field::sec_websocket_accept);
    if (accept == answer.end()) return websocket_error::no_sec_accept;
    // Tested before the value, because find gives only the first line: a right value followed by a
    // second line would otherwise pass.
    if (answer.count(http::field::sec_websocket_accept) > 1) return HandshakeError::accept_repeated;
    // Compared exactly, as case matters in base64.
    if (accept->value() != websocket_accept(key_)) return websocket_error::bad_sec_accept;
    if (names_something(answer, http::field::sec_websocket_extensions)) return HandshakeError::extension_not_offered;
    if (names_something(answer, http::field::sec_websocket_protocol)) return HandshakeError::subprotocol_not_offered;
    return {};
}

std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha1_ctx context;
    sha1_init(&context);
    sha1_update(&context, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    // The GUID follows the key's base64 text as it was sent, not the 16 bytes it stands for.
    sha1_update(&context, guid.size(), reinterpret_cast<const std::uint8_t*>(guid.data()));
    std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest;
    sha1_digest(&context, digest.size(), digest.data());
    return base64(digest.data(), digest.size());
}

}  // namespace webproxy
