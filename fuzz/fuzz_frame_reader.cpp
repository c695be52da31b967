// Reads arbitrary bytes as a back end's WebSocket frames three ways: with
// the frame reader, whole and cut into reads, and with Beast's own client
// reading (on an in-memory stream, after a real opening handshake), cut the
// same way. Checks:
// - all three tell the same texts, binary messages, pings and pongs, in the
//   same order, and end the same way: a close with the same code and reason,
//   a fault with the same error and the same close code, or nothing yet;
// - every text handed on is valid UTF-8 and within the size limit;
// - nothing is told after a close or a fault.
// Where the reader differs from Beast by design, the difference is named
// below, and only exactly that difference is let through.
//
// Input: the low four bits of the first byte give how many read sizes follow
// (one byte each, a size of 1 to 256); the reads take those sizes in turn
// (none: the whole in one read). The rest is what the server sends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "links/frame_reader.hpp"
#include "formats/utf8.hpp"
#include "links/websocket_frame.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using webproxy::FrameEvent;
using websocket_error = websocket::error;

constexpr std::size_t max_message_size = 4096;

// What a reading told: events, then how it ended (empty: not yet).
struct Reading {
    std::vector<std::string> events;
    std::string ending;
    // The parts of the ending, for the differences by design.
    boost::system::error_code fault;
    std::uint16_t code = 0;
};

std::string close_ending(std::uint16_t code, std::string_view reason) {
    return "close:" + std::to_string(code) + ":" + std::string(reason);
}

std::string fault_ending(const boost::system::error_code& error, std::uint16_t code) {
    return "fault:" + error.message() + ":" + std::to_string(code);
}

std::vector<std::string_view> cut(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    std::vector<std::string_view> pieces;
    for (std::size_t turn = 0; !bytes.empty(); ++turn) {
        const std::size_t size = sizes.empty() ? bytes.size() : sizes[turn % sizes.size()];
        pieces.push_back(bytes.substr(0, size));
        bytes.remove_prefix(pieces.back().size());
    }
    return pieces;
}

Reading read_with_frame_reader(const std::vector<std::string_view>& pieces) {
    webproxy::FrameReader reader(max_message_size);
    Reading reading;
    std::string kept;
    for (const std::string_view piece : pieces) {
        kept += piece;
        std::string_view unread = kept;
        while (auto event = reader.next(unread)) {
            if (!reading.ending.empty()) std::abort();  // told after the end
            switch (event->kind) {
            case FrameEvent::Kind::text:
                if (!webproxy::is_valid_utf8(event->payload) || event->payload.size() > max_message_size)
                    std::abort();
                reading.events.push_back("text:" + event->payload);
                break;
            case FrameEvent::Kind::binary: reading.events.push_back("binary"); break;
            case FrameEvent::Kind::ping: reading.events.push_back("ping:" + event->payload); break;
            case FrameEvent::Kind::pong: reading.events.push_back("pong:" + event->payload); break;
            case FrameEvent::Kind::close:
                reading.code = event->code;
                reading.ending = close_ending(event->code, event->payload);
                break;
            case FrameEvent::Kind::fault:
                reading.fault = event->error;
                reading.code = event->code;
                reading.ending = fault_ending(event->error, event->code);
                break;
            }
        }
        kept = std::string(unread);
    }
    return reading;
}

// The close code of the last close frame among the client's frames (masked).
std::uint16_t last_close_code(std::string_view written) {
    std::uint16_t code = 0;
    while (const auto header = webproxy::decode_frame_header(written)) {
        if (written.size() - header->size < header->length) break;
        std::string payload(written.substr(header->size, static_cast<std::size_t>(header->length)));
        webproxy::apply_mask(payload.data(), payload.size(), header->key);
        if (header->opcode == webproxy::Opcode::close)
            code = payload.size() < 2 ? webproxy::close_code::none
                                      : static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                                   static_cast<unsigned char>(payload[1]));
        written.remove_prefix(header->size + payload.size());
    }
    return code;
}

// Beast's client, connected to Beast's server by an in-memory stream; the
// test writes the server's bytes itself, piece by piece, and lets the client
// read each before the next.
Reading read_with_beast(const std::vector<std::string_view>& pieces) {
    asio::io_context io;
    websocket::stream<beast::test::stream> client(io), server(io);
    client.next_layer().connect(server.next_layer());
    client.async_handshake("127.0.0.1", "/", [](const boost::system::error_code&) {});
    server.async_accept([](const boost::system::error_code&) {});
    io.run();
    if (!client.is_open()) std::abort();

    Reading reading;
    client.read_message_max(max_message_size);
    client.control_callback([&reading](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) reading.events.push_back("ping:" + std::string(payload));
        if (kind == websocket::frame_type::pong) reading.events.push_back("pong:" + std::string(payload));
    });
    beast::flat_buffer message;
    std::function<void()> read_next = [&] {
        client.async_read(message, [&](const boost::system::error_code& ec, std::size_t) {
            if (ec == websocket_error::closed) {
                // Beast says "none" with 0, the reader with the code the protocol names for it.
                reading.code = client.reason().code == websocket::close_code::none ? webproxy::close_code::none
                                                                                   : client.reason().code;
                const auto& reason = client.reason().reason;
                reading.ending = close_ending(reading.code, std::string_view(reason.data(), reason.size()));
            } else if (ec) {
                reading.fault = ec;
                reading.code = last_close_code(server.next_layer().str());
                reading.ending = fault_ending(ec, reading.code);
            } else {
                reading.events.push_back(client.got_text() ? "text:" + beast::buffers_to_string(message.data())
                                                           : "binary");
                message.clear();
                read_next();
            }
        });
    };
    read_next();
    io.restart();
    for (const std::string_view piece : pieces) {
        if (!reading.ending.empty()) break;
        asio::write(server.next_layer(), asio::buffer(piece.data(), piece.size()));
        io.poll();
        io.restart();
    }
    return reading;
}

// The first frame whose header `wanted` picks, walking the stream frame by
// frame (both readings agreed on every frame before their ending), with as
// much of its payload as there is.
template <class Wanted>
std::optional<std::pair<webproxy::FrameHeader, std::string_view>> first_frame(std::string_view bytes, Wanted wanted) {
    while (const auto header = webproxy::decode_frame_header(bytes)) {
        const std::string_view payload = bytes.substr(header->size, static_cast<std::size_t>(header->length));
        if (wanted(*header)) return std::pair(*header, payload);
        if (payload.size() < header->length) break;
        bytes.remove_prefix(header->size + payload.size());
    }
    return std::nullopt;
}

// The reader's ending where Beast's differs by design.
bool differs_by_design(std::string_view bytes, const Reading& reader, const Reading& beast) {
    // A 64-bit length with its top bit set: a malformed length to the reader
    // (1002), a message too big to Beast (1009).
    if (reader.fault == websocket_error::bad_size && beast.fault == websocket_error::message_too_big)
        return first_frame(bytes, [](const webproxy::FrameHeader& header) {
                   return header.length_code == 127 && (header.length >> 63) != 0;
               }).has_value();
    // A close reason that is not UTF-8: the reader closes with 1007 (data
    // inconsistent with its type, as for a text), Beast with 1002.
    if (reader.fault == websocket_error::bad_close_payload && beast.fault == reader.fault)
        return reader.code == webproxy::close_code::inconsistent_data &&
               beast.code == webproxy::close_code::protocol_error;
    // Close code 1014 (registered since Beast's table was written) is valid
    // to the reader, which goes on to check the reason; codes from 5000 up
    // (defined nowhere) are not, while Beast takes them and goes on to check
    // the reason.
    const auto close_code_sent = [&]() -> std::optional<unsigned> {
        const auto close = first_frame(bytes, [](const webproxy::FrameHeader& header) {
            return header.opcode == webproxy::Opcode::close;
        });
        if (!close || close->second.size() < 2) return std::nullopt;
        return static_cast<unsigned char>(close->second[0]) << 8 | static_cast<unsigned char>(close->second[1]);
    };
    if (beast.fault == websocket_error::bad_close_code &&
        (reader.fault.value() == 0 || reader.fault == websocket_error::bad_close_payload))
        return close_code_sent() == 1014u;
    if (reader.fault == websocket_error::bad_close_code && !beast.ending.empty() &&
        (beast.fault.value() == 0 || beast.fault == websocket_error::bad_close_payload))
        return close_code_sent() >= 5000u;
    return false;
}

void compare(std::string_view bytes, const Reading& reader, const Reading& beast) {
    if (std::getenv("FUZZ_FRAME_READER_SHOW")) {
        for (const auto* reading : {&reader, &beast}) {
            std::fprintf(stderr, "%s:", reading == &reader ? "reader" : "beast");
            for (const auto& event : reading->events) std::fprintf(stderr, " [%s]", event.c_str());
            std::fprintf(stderr, " end [%s]\n", reading->ending.c_str());
        }
    }
    const std::size_t common = std::min(reader.events.size(), beast.events.size());
    for (std::size_t i = 0; i < common; ++i)
        if (reader.events[i] != beast.events[i]) std::abort();
    if (reader.events.size() == beast.events.size()) {
        if (reader.ending != beast.ending && !differs_by_design(bytes, reader, beast)) std::abort();
        return;
    }
    // Beast hands on a fragmented text whose last frame is empty without
    // checking that it ends with a whole character; the reader refuses it.
    const bool text_left_unfinished = reader.fault == websocket_error::bad_frame_payload &&
                                      beast.events.size() > reader.events.size() &&
                                      beast.events[common].starts_with("text:") &&
                                      !webproxy::is_valid_utf8(std::string_view(beast.events[common]).substr(5));
    if (!text_left_unfinished) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t size_count = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < size_count; ++i) sizes.push_back(std::size_t{data[1 + i]} + 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + size_count), size - 1 - size_count);

    const auto pieces = cut(bytes, sizes);
    const Reading whole = read_with_frame_reader({bytes});
    const Reading in_pieces = read_with_frame_reader(pieces);
    if (whole.events != in_pieces.events || whole.ending != in_pieces.ending) std::abort();
    compare(bytes, in_pieces, read_with_beast(pieces));
    return 0;
}
