#pragma once
// Where the processing puts what it produces: the two queues and the console
// in the running proxy, plain vectors in tests.

#include <functional>
#include <string>

#include "formats/console.hpp"

namespace webproxy {

class Metrics;

using TextSink = std::function<void(std::string)>;

struct Outputs {
    TextSink to_front_ends;  // webserverOutQueue
    TextSink to_engine;      // socketOutQueue
    TextSink console;        // one console line per call, without its line end
    Metrics* metrics = nullptr;  // counts what happens, when the monitoring port is on
    // Standard-error lines (each rate-limited by whoever reports it).
    TextSink errors = [](std::string line) { print_error_line(line); };
};

}  // namespace webproxy
