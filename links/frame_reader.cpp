/*
 * Turns a server's bytes into events with a state machine: next loops through header, payload and
 * end of message until there is an event to return or the bytes run out. Data frames pass through
 * start_data_frame and read_payload, and finish_message ends the message; what is known of it
 * stays in members, so it may span many calls and frames. Control frames leave those members alone
 * and so can fall between fragments. A close or a fault ends the reader.
 */
#include "links/frame_reader.hpp"

#include <algorithm>
#include <boost/beast/websocket/error.hpp>

namespace webproxy {

namespace {

using websocket_error = boost::beast::websocket::error;

FrameEvent event(FrameEvent::Kind kind, std::string payload = {}) {
    FrameEvent made;
    made.kind = kind;
    made.payload = std::move(payload);
    return made;
}

}  // namespace

std::optional<FrameEvent> FrameReader::next(std::string_view& bytes) {
    for (;;) {
        switch (state_) {
        case State::ended:
            return std::nullopt;
        case State::in_payload:
            // frame_left_ is above zero in this state, so without this return an empty input would
            // loop here for ever.
            if (bytes.empty()) return std::nullopt;
            if (auto event = read_payload(bytes)) return event;
            break;
        case State::between_messages:
        case State::between_fragments: {
            const auto header = decode_frame_header(bytes);
            if (!header) return std::nullopt;  // not whole yet
            // Checked before the payload is waited for, so a frame that breaks a rule is refused
            // on its header alone.
            if (const auto broken = broken_rule(*header))
                return fail(*broken, *broken == websocket_error::message_too_big ? close_code::too_big
                                                                                  : close_code::protocol_error);
            if (is_control(header->opcode)) {
                // A control frame is read whole, or not yet.
                if (bytes.size() - header->size < header->length) return std::nullopt;
                const std::string_view payload = bytes.substr(header->size, static_cast<std::size_t>(header->length));
                // Header and payload leave together; until then nothing is removed, and the header
                // is decoded afresh at each call.
                bytes.remove_prefix(header->size + payload.size());
                return control_frame(*header, payload);
            }
            bytes.remove_prefix(header->size);
            if (auto event = start_data_frame(*header)) return event;
            break;
        }
        }
    }
}

// The frame rules, checked in the order Beast's reading checks them.
std::optional<boost::system::error_code> FrameReader::broken_rule(const FrameHeader& header) const {
    const bool in_message = state_ == State::between_fragments;
    switch (header.opcode) {
    case Opcode::text:
    case Opcode::binary:
        if (in_message) return websocket_error::bad_data_frame;
        break;
    case Opcode::continuation:
        if (!in_message) return websocket_error::bad_continuation;
        break;
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        if (!header.fin) return websocket_error::bad_control_fragment;
        // The length code is tested, not the length, so the extended forms are refused whatever
        // length they carry.
        if (header.length_code > 125) return websocket_error::bad_control_size;
        break;
    default:
        return websocket_error::bad_opcode;
    }
    if (header.reserved_bits != 0) return websocket_error::bad_reserved_bits;  // no extension was agreed
    if (header.masked) return websocket_error::bad_masked_frame;                // a server never masks
    if (!has_shortest_length(header)) return websocket_error::bad_size;
    const std::size_t so_far = in_message ? message_size_ : 0;
    // message_size_ grows only by lengths that passed this test, so the subtraction cannot wrap,
    // whereas adding a huge 64-bit length to the sum could. With a limit of 100 and 60 so far, a
    // frame of 40 passes and one of 41 is refused.
    if (!is_control(header.opcode) && header.length > max_message_size_ - so_far)
        return websocket_error::message_too_big;
    return std::nullopt;
}

std::optional<FrameEvent> FrameReader::start_data_frame(const FrameHeader& header) {
    // A continuation keeps the kind, the text and the UTF-8 state, so a character may be split
    // between two frames.
    if (header.opcode != Opcode::continuation) {
        binary_ = header.opcode == Opcode::binary;
        message_.clear();
        message_size_ = 0;
        utf8_.reset();
    }
    // The whole announced length counts at once, before its bytes arrive, so room is made once per
    // frame at most.
    message_size_ += static_cast<std::size_t>(header.length);
    if (!binary_ && message_size_ > message_.capacity()) message_.reserve(room_for(header));
    frame_left_ = header.length;
    final_frame_ = header.fin;
    // An empty frame must not enter in_payload, where next would wait for a byte that is not part
    // of it.
    if (frame_left_ > 0) {
        state_ = State::in_payload;
        return std::nullopt;
    }
    if (final_frame_) return finish_message();
    state_ = State::between_fragments;
    return std::nullopt;
}

// The payload of a data frame, as much of it as bytes hold. A text's bytes
// are checked as they come, so a fault shows as soon as it has arrived.
std::optional<FrameEvent> FrameReader::read_payload(std::string_view& bytes) {
    // The smaller of the two is taken in 64 bits, so the cast loses nothing: with 10 bytes left
    // and 4 at hand, 4 are read and 6 stay due.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, bytes.size()));
    if (!binary_) {
        const std::string_view piece = bytes.substr(0, size);
        if (!utf8_.add(piece)) return fail(websocket_error::bad_frame_payload, close_code::inconsistent_data);
        message_.append(piece);
    }
    bytes.remove_prefix(size);
    frame_left_ -= size;
    if (frame_left_ > 0) return std::nullopt;
    if (final_frame_) return finish_message();
    state_ = State::between_fragments;
    return std::nullopt;
}

// A message in one frame is read into a text of its size; one in several
// frames into room for one like the last, doubled whenever it runs out (not
// grown frame by frame, which would copy it over and over).
std::size_t FrameReader::room_for(const FrameHeader& header) const {
    if (header.fin && message_.empty()) return message_size_;
    // With a capacity of 1000, a message now at 1200 and a last text of 1500, this gives 2000.
    return std::max({message_size_, expected_size_, 2 * message_.capacity()});
}

std::optional<FrameEvent> FrameReader::control_frame(const FrameHeader& header, std::string_view payload) {
    if (header.opcode == Opcode::ping) return event(FrameEvent::Kind::ping, std::string(payload));
    if (header.opcode == Opcode::pong) return event(FrameEvent::Kind::pong, std::string(payload));
    // A close carries either no code or a whole one of two bytes; a single byte is half a code.
    if (payload.size() == 1) return fail(websocket_error::bad_close_size, close_code::protocol_error);
    FrameEvent close_event = event(FrameEvent::Kind::close);
    close_event.code = close_code::none;
    if (payload.size() >= 2) {
        // The high byte comes first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. Without the unsigned
        // casts, a byte from 0x80 up could turn negative and spoil the high bits.
        close_event.code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                      static_cast<unsigned char>(payload[1]));
        if (!is_valid_close_code(close_event.code))
            return fail(websocket_error::bad_close_code, close_code::protocol_error);
        close_event.payload = std::string(payload.substr(2));
        if (!is_valid_utf8(close_event.payload))
            return fail(websocket_error::bad_close_payload, close_code::inconsistent_data);
    }
    state_ = State::ended;
    return close_event;
}

std::optional<FrameEvent> FrameReader::finish_message() {
    // Set before the check below, so that fail can still replace it with ended.
    state_ = State::between_messages;
    if (binary_) return event(FrameEvent::Kind::binary);
    // Catches a text that stops inside a character, which read_payload cannot judge while more
    // bytes may follow.
    if (!utf8_.at_character_end()) return fail(websocket_error::bad_frame_payload, close_code::inconsistent_data);
    // Taken before the move, after which the size of message_ is unspecified.
    expected_size_ = message_.size();
    return event(FrameEvent::Kind::text, std::move(message_));
}

std::optional<FrameEvent> FrameReader::fail(boost::system::error_code error, std::uint16_t code) {
    state_ = State::ended;
    FrameEvent fault = event(FrameEvent::Kind::fault);
    fault.code = code;
    fault.error = error;
    return fault;
}

}  // namespace webproxy
