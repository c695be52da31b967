#pragma once
// Where the processing puts what it produces: the two queues and the console
// in the running proxy, plain vectors in tests.

#include <string>
#include <utility>

#include "core/console.hpp"
#include "core/events.hpp"
#include "core/feature.hpp"

namespace webproxy {

class Value;

struct Outputs {
    TextSink to_front_ends;  // webserverOutQueue
    TextSink to_engine;      // socketOutQueue
    TextSink console;        // one console line per call, without its line end
    Events* events = nullptr;  // told what happens, when the proxy is watched
    // Standard-error lines (each rate-limited by whoever reports it).
    TextSink errors = write_error_line;
};

// The console lines and the error lines of the outputs, each told to the watcher.
inline LineSink console_lines(const Outputs& outputs) { return {outputs.console, outputs.events}; }
inline LineSink error_lines(const Outputs& outputs) { return {outputs.errors, outputs.events}; }

// Puts an analysis packet for the engine; the watcher is told its feature
// and identifier, known here, rather than reading them back from the text.
inline void send_packet(const Outputs& outputs, Feature feature, const Value& identifier, std::string packet) {
    if (outputs.events) outputs.events->packet_sent(feature, identifier, packet);
    outputs.to_engine(std::move(packet));
}

}  // namespace webproxy
