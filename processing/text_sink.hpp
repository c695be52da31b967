#pragma once
// Where the processing puts the texts it produces: the front-end queue and the
// engine queue in the running proxy, a plain vector in tests.

#include <functional>
#include <string>

namespace webproxy {

using TextSink = std::function<void(std::string)>;

}  // namespace webproxy
