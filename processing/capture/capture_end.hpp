#pragma once
// The end of a process that saves captures: the capture files under way are
// finished, within a grace, and no partial file is left behind.

#include <chrono>

#include "processing/capture/capture_writers.hpp"

namespace webproxy {

// How long an ending process waits for the capture files being written.
inline constexpr std::chrono::seconds capture_grace{5};

// Ends the process with status once the captures under way are written
// (within capture_grace): none is started any more, and the partial files of
// any not done by then are removed. Standard I/O is flushed; nothing else
// runs (no static destructors): background workers do not hold the process
// up.
[[noreturn]] void end_after_captures(CaptureWriters& writers, int status);

}  // namespace webproxy
