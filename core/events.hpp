#pragma once
// What happens in the links and the processing, told to whoever watches: the
// monitoring port and the service's status line implement Events. Each call
// is made on the thread where the event happens and must cost little there
// (an uncontended atomic update, or at most one bounded copy handed over
// without waiting); anything heavier is the watcher's, on its own thread.
// A proxy that nobody watches has no Events at all: the callers skip the
// calls through a null pointer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/feature.hpp"

namespace webproxy {

// The processing's types, known here by name only: the watcher that reads
// them includes their headers.
struct AoaSettings;
struct HadmSettings;
class Value;

// Back-end messages, each counted under exactly one kind. An enable
// acknowledgement is relayed too but counts as enable_ack; other_raw is a raw
// result of no known feature (parsed, then left alone).
enum class MessageKind { relayed, enable_ack, aoa_raw, cl_aoa_raw, hadm_raw, other_raw };
// Why the handling of a back-end message failed.
enum class MessageError { parse, handling };
// Why a datagram from or for the engine was dropped.
enum class DatagramDrop { not_utf8, send_failed };
// How one attempt to open the back-end connection ended: opened, refused
// (nothing listens on the port), or failed otherwise (the handshake refused
// or not answered in time, the connection cut short).
enum class ConnectionAttempt { opened, refused, failed };
// Why a front end's connection was refused before it became a front end: its
// Origin or its Host header (403), a request that is not a valid WebSocket
// opening handshake (400, or no answer), a handshake not completed in time,
// or no descriptor left to serve it.
enum class FrontEndRefusal { origin, host, not_websocket, timeout, no_descriptor };

// The capture folder's capture files (those whose names the proxy makes), as
// last counted, and the free space of its file system (for an unprivileged
// user).
struct RawDataLevel {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t free_bytes = 0;
};

// A complete AoA or CL AoA measurement, as it leaves for the engine: the
// packet value (members feature, identifier, handle, ..., acc_data with
// rssi, antenna, samplesLength, offset_vs_samples, slot_duration,
// sample_rate, filtering, in packet order). Called on the back-end thread
// once per emitted measurement (never per chunk).
struct AoaMeasurement {
    Feature feature;          // aoa or cl_aoa
    const Value& identifier;  // as received (a text or a number)
    const Value& packet;      // the whole analysis packet value
};

// The tones of a successful HADM analysis, in order of frequency, as
// numbers (NaN where a cell is missing): each tone's i_freq and i_rtt_dist,
// and its DC-corrected I/Q per antenna path p, i_i_p, i_q_p, r_i_p, r_q_p,
// in that order.
struct HadmTones {
    std::size_t paths = 0;
    std::span<const double> freq;      // one per tone
    std::span<const double> rtt_dist;  // one per tone
    std::span<const double> iq;        // 4 * paths per tone, tone after tone
};

// One HADM analysis of a complete tone table. On success tones holds the
// 75 analysed tones, rtt_mean_raw and rssi the packet's values. On a
// shortfall (fewer than 75 tones) succeeded is false and tones is null.
struct HadmOutcome {
    const Value& identifier;
    bool succeeded = false;
    double rtt_mean_raw = 0;
    double rssi = 0;
    const HadmTones* tones = nullptr;
};

class Events {
public:
    virtual ~Events() = default;

    // --- the back-end link and the router (the back-end thread) ---
    virtual void backend_connected(bool connected) = 0;
    virtual void backend_connection_attempt(ConnectionAttempt result) = 0;
    // Bytes read from the back end, once per socket read.
    virtual void backend_bytes_received(std::size_t bytes) = 0;
    virtual void message_received(MessageKind kind) = 0;
    virtual void message_error(MessageError kind) = 0;
    // A back-end text put for the front ends.
    virtual void text_relayed(std::string_view text) = 0;
    // The time one raw result of the feature took to handle.
    virtual void raw_handled(Feature feature, std::chrono::steady_clock::duration took) = 0;
    // The feature settings now in force, after each enable acknowledgement
    // (aoa and cl_aoa take the first, hadm the second).
    virtual void settings_loaded(Feature feature, const AoaSettings& settings) = 0;
    virtual void settings_loaded(const HadmSettings& settings) = 0;
    // How the load of an enable acknowledgement ended: no failure when every
    // setting was loaded, else the error's text (the file, the member, why).
    // Told after settings_loaded.
    virtual void configuration_loaded(Feature feature, std::optional<std::string_view> failure) = 0;
    // An analysis packet put for the engine.
    virtual void packet_sent(Feature feature, const Value& identifier, std::string_view packet) = 0;
    // A chunk of the identifier was dropped for its sample count.
    virtual void chunk_dropped(Feature feature, const Value& identifier) = 0;
    virtual void aoa_measurement(const AoaMeasurement& measurement) = 0;
    virtual void hadm_outcome(const HadmOutcome& outcome) = 0;

    // --- the capture writers (their own threads) ---
    virtual void capture_written(Feature feature) = 0;
    virtual void capture_failed(Feature feature) = 0;
    // The capture folder after each change (and once it has been counted at
    // start); removed: capture files just removed to keep it within its limit.
    virtual void raw_data_level(const RawDataLevel& level) = 0;
    virtual void raw_data_removed(std::size_t files) = 0;

    // --- the engine link (the UDP workers' threads) ---
    // Whether the port of the engine's answers is bound (told once, at start).
    virtual void engine_listening(bool listening) = 0;
    // An engine answer put for the front ends.
    virtual void engine_answer(std::string_view text) = 0;
    // bytes: the datagram's size (received for not_utf8, not sent for send_failed).
    virtual void engine_datagram_dropped(DatagramDrop reason, std::size_t bytes) = 0;
    // Bytes sent to the engine, once per run of packets sent together.
    virtual void engine_bytes_sent(std::size_t bytes) = 0;
    // The engine has stopped answering packets (true), or answers again.
    virtual void engine_silent(bool silent) = 0;

    // --- the front-end server (its thread) ---
    // +1 on a completed opening handshake, -1 when the connection ends.
    virtual void frontend_connected(int change) = 0;
    virtual void frontend_refused(FrontEndRefusal reason) = 0;
    // One socket write to a front end that succeeded: the text frames it
    // carried and all its bytes (handshake and control frames included).
    virtual void texts_delivered(std::size_t count, std::size_t bytes) = 0;

    // --- any thread ---
    // A console line of a drop or an error, as it was written.
    virtual void line_written(std::string_view line) = 0;
};

}  // namespace webproxy
