#include "processing/marker_search.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace webproxy {

namespace {

// The markers looked for in one pass, and which of them have been found.
template <std::size_t N>
struct MarkerPass {
    std::array<std::string_view, N> markers;
    std::array<bool, N> found{};

    bool all_found() const { return std::all_of(found.begin(), found.end(), [](bool f) { return f; }); }
};

#if defined(__x86_64__)

// Marks found the markers that begin in the block of positions [at, at +
// width): one where the scan saw some marker's first and last bytes in place.
template <std::size_t N>
void confirm_block(std::string_view text, std::size_t at, std::size_t width, MarkerPass<N>& pass) {
    for (std::size_t i = 0; i < N; ++i)
        if (!pass.found[i])
            pass.found[i] = text.substr(at, width + pass.markers[i].size() - 1).find(pass.markers[i]) !=
                            std::string_view::npos;
}

// The two scans below test the positions at which every marker fits (each
// two bytes or more, the text at least as long as the longest), one block
// of 16 or 32 positions at a time while whole blocks remain, and return
// where they stopped (the text's size once every marker has been found).
// A block is loaded once for all the markers' first bytes; a marker found
// earlier is still tested, as a block where it shows again is rare.

template <std::size_t N>
std::size_t scan_16(std::string_view text, MarkerPass<N>& pass, std::size_t longest) {
    const char* const data = text.data();
    const std::size_t starts = text.size() - longest + 1;
    __m128i first[N];
    __m128i last[N];
    for (std::size_t i = 0; i < N; ++i) {
        first[i] = _mm_set1_epi8(pass.markers[i].front());
        last[i] = _mm_set1_epi8(pass.markers[i].back());
    }
    std::size_t at = 0;
    for (; at + 16 <= starts; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        __m128i seen = _mm_setzero_si128();
        for (std::size_t i = 0; i < N; ++i) {
            const auto* ends = reinterpret_cast<const __m128i*>(data + at + pass.markers[i].size() - 1);
            seen = _mm_or_si128(seen, _mm_and_si128(_mm_cmpeq_epi8(block, first[i]),
                                                    _mm_cmpeq_epi8(_mm_loadu_si128(ends), last[i])));
        }
        if (_mm_movemask_epi8(seen) == 0) continue;
        confirm_block(text, at, 16, pass);
        if (pass.all_found()) return text.size();
    }
    return at;
}

template <std::size_t N>
__attribute__((target("avx2"))) std::size_t scan_32(std::string_view text, MarkerPass<N>& pass,
                                                      std::size_t longest) {
    const char* const data = text.data();
    const std::size_t starts = text.size() - longest + 1;
    __m256i first[N];
    __m256i last[N];
    for (std::size_t i = 0; i < N; ++i) {
        first[i] = _mm256_set1_epi8(pass.markers[i].front());
        last[i] = _mm256_set1_epi8(pass.markers[i].back());
    }
    std::size_t at = 0;
    for (; at + 32 <= starts; at += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        __m256i seen = _mm256_setzero_si256();
        for (std::size_t i = 0; i < N; ++i) {
            const auto* ends = reinterpret_cast<const __m256i*>(data + at + pass.markers[i].size() - 1);
            seen = _mm256_or_si256(seen, _mm256_and_si256(_mm256_cmpeq_epi8(block, first[i]),
                                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(ends), last[i])));
        }
        if (_mm256_testz_si256(seen, seen) != 0) continue;
        confirm_block(text, at, 32, pass);
        if (pass.all_found()) return text.size();
    }
    return at;
}

bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();  // in case this runs before the library's own start-up has
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif

template <std::size_t N>
MarkerPass<N> scan_text(std::string_view text, std::array<std::string_view, N> markers, MarkerScan scan) {
    MarkerPass<N> pass{markers};
    std::size_t scanned = 0;
#if defined(__x86_64__)
    const auto by_size = [](std::string_view a, std::string_view b) { return a.size() < b.size(); };
    const std::size_t shortest = std::min_element(markers.begin(), markers.end(), by_size)->size();
    const std::size_t longest = std::max_element(markers.begin(), markers.end(), by_size)->size();
    if (shortest >= 2 && text.size() >= longest)
        scanned = scan == MarkerScan::widest && has_avx2() ? scan_32(text, pass, longest)
                                                           : scan_16(text, pass, longest);
#else
    (void)scan;
#endif
    // The positions past the last whole block (all of them where the scans do not apply).
    for (std::size_t i = 0; i < N; ++i)
        if (!pass.found[i]) pass.found[i] = text.substr(scanned).find(markers[i]) != std::string_view::npos;
    return pass;
}

}  // namespace

bool contains_marker(std::string_view text, std::string_view marker, MarkerScan scan) {
    return scan_text<1>(text, {marker}, scan).found[0];
}

MarkersFound find_markers(std::string_view text, std::string_view first, std::string_view second,
                          MarkerScan scan) {
    const auto pass = scan_text<2>(text, {first, second}, scan);
    return {pass.found[0], pass.found[1]};
}

}  // namespace webproxy
