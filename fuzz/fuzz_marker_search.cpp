// The marker tests (16- and 32-byte vectors) against std::string_view::find:
// for one marker and for two in one pass, each must be told found exactly
// where the substring search finds it.
//
// Input: two bytes give the markers' lengths (below 48), a third where a
// copy of the first marker goes into the text (0: none); then the markers'
// bytes, and the rest is the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "processing/marker_search.hpp"

namespace {

bool found(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first_size = data[0] % 48;
    const std::size_t second_size = data[1] % 48;
    const std::size_t plant = data[2];
    input.remove_prefix(3);
    if (input.size() < first_size + second_size) return 0;
    const std::string_view first = input.substr(0, first_size);
    const std::string_view second = input.substr(first_size, second_size);
    std::string text(input.substr(first_size + second_size));
    if (plant != 0) text.insert(std::min(plant - 1, text.size()), first);

    for (const auto scan : {webproxy::MarkerScan::widest, webproxy::MarkerScan::narrow}) {
        if (webproxy::contains_marker(text, first, scan) != found(text, first)) std::abort();
        if (webproxy::contains_marker(text, second, scan) != found(text, second)) std::abort();
        const webproxy::MarkersFound both = webproxy::find_markers(text, first, second, scan);
        if (both.first != found(text, first) || both.second != found(text, second)) std::abort();
    }
    return 0;
}
