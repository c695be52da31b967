#pragma once
// A port number. The type holds exactly the valid range, so a port is checked
// once, where the command line is read, and never again.

#include <cstdint>

namespace webproxy {

using Port = std::uint16_t;

}  // namespace webproxy
