#pragma once
// The proxy's start-up sequence and its main thread's life.

#include "app/arguments.hpp"

namespace webproxy {

// The address of every socket of the proxy: the loopback interface only.
inline constexpr const char* HOST = "127.0.0.1";

// Starts the four workers, makes the lock directory once the back end is
// connected, and ends the process with status 0 once the front-end server
// has ended. Never returns: an interrupt, terminate or hang-up signal ends the
// process with status 128 + the signal's number, a lock directory that cannot be made
// with status 1.
[[noreturn]] void main(const Arguments& args);

}  // namespace webproxy
