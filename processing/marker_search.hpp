#pragma once
// The substring tests by which the router classifies back-end messages.

#include <string_view>

namespace webproxy {

// The vectors that a scan tests positions with.
enum class MarkerScan {
    widest,  // 32 bytes where the processor has AVX2, else 16
    narrow,  // 16 bytes (SSE2, which every x86-64 processor has): the floor, chosen by tests
};

// Whether marker occurs anywhere in text, as an exact run of bytes.
//
// std::string_view::find looks for the marker's first letter and compares at
// each occurrence, which is slow on raw results full of capital R's; memmem
// sets up tables on every call, which costs more than the whole scan of a
// short text. This tests 16 or 32 positions at once for the first and the
// last letter of the marker, and searches a block of positions with find
// only where both match in it.
bool contains_marker(std::string_view text, std::string_view marker, MarkerScan scan = MarkerScan::widest);

struct MarkersFound {
    bool first = false;
    bool second = false;
};

// Which of two markers occur in text: the same test as contains_marker for
// each, in one pass over the text (each block of it is read once for both).
MarkersFound find_markers(std::string_view text, std::string_view first, std::string_view second,
                          MarkerScan scan = MarkerScan::widest);

}  // namespace webproxy
