#pragma once
// The substring test by which the router classifies back-end messages.

#include <string_view>

namespace webproxy {

// Whether marker occurs anywhere in text, as an exact run of bytes.
//
// std::string_view::find looks for the marker's first letter and compares at
// each occurrence, which is slow on raw results full of capital R's; memmem
// sets up tables on every call, which costs more than the whole scan of a
// short text. This tests 16 positions at once for the first and the last
// letter of the marker, and compares the rest only where both match.
bool contains_marker(std::string_view text, std::string_view marker);

}  // namespace webproxy
