#pragma once
// The client's side of the WebSocket opening handshake: the request that the
// back-end link sends, with a fresh key, and the test of the back end's
// answer. The answer must switch to WebSocket, prove that it read this key,
// and agree to nothing the request did not ask for: the proxy offers no
// extension and no subprotocol, so an answer naming either fails the
// connection. The lines of one field are read as one list, whichever line
// names a thing; Sec-WebSocket-Accept may come only once.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace webproxy {

// Answers refused for what they agree to, beyond what Beast's own errors name.
enum class HandshakeError {
    extension_not_offered = 1,
    subprotocol_not_offered,
    accept_repeated,  // the field may appear only once
};

boost::system::error_code make_error_code(HandshakeError error);

class ClientHandshake {
public:
    using Request = boost::beast::http::request<boost::beast::http::empty_body>;

    // host: the Host field's value ("127.0.0.1:<port>"); target: the request path.
    ClientHandshake(std::string_view host, std::string_view target);

    // What Beast sends: Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version.
    const Request& request() const { return request_; }
    // Why the answer does not open the connection; no error when it does.
    // The checks and their errors are those of Beast's own client, but every
    // line of a field is read where Beast reads only the first.
    boost::system::error_code check(const boost::beast::http::response_header<>& answer) const;

private:
    std::string key_;
    Request request_;
};

// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key:
// base64(SHA-1(key + the protocol's fixed GUID)).
std::string websocket_accept(std::string_view key);

// Whether a Sec-WebSocket-Key is what a client must send: base64 of 16 bytes.
bool is_websocket_key(std::string_view key);

}  // namespace webproxy

template <>
struct boost::system::is_error_code_enum<webproxy::HandshakeError> : std::true_type {};
