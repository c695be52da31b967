#include "processing/marker_search.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace webproxy {

bool contains_marker(std::string_view text, std::string_view marker) {
    const std::size_t n = marker.size();
    if (n < 2 || text.size() < n) return text.find(marker) != std::string_view::npos;
    std::size_t start = 0;
#if defined(__SSE2__)
    const char* const data = text.data();
    const std::size_t starts = text.size() - n + 1;  // positions where the marker could begin
    const __m128i first = _mm_set1_epi8(marker.front());
    const __m128i last = _mm_set1_epi8(marker.back());
    for (; start + 16 <= starts; start += 16) {
        const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start));
        const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + n - 1));
        auto both = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
        for (; both != 0; both &= both - 1) {
            const std::size_t at = start + static_cast<std::size_t>(__builtin_ctz(both));
            if (std::memcmp(data + at + 1, marker.data() + 1, n - 2) == 0) return true;
        }
    }
#endif
    // The last positions, fewer than 16 (or all of them without SSE2).
    return text.substr(start).find(marker) != std::string_view::npos;
}

}  // namespace webproxy
