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

// Whether marker begins at at + i for one of the bits i set in candidates,
// the positions where its first and last bytes are known to match.
bool begins_at_one_of(const char* data, std::size_t at, std::uint32_t candidates, std::string_view marker) {
    for (; candidates != 0; candidates &= candidates - 1) {
        const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(candidates));
        if (std::memcmp(data + start + 1, marker.data() + 1, marker.size() - 2) == 0) return true;
    }
    return false;
}

// The two scans below test the positions at which every marker fits (each
// two bytes or more, the text at least as long as the longest), one block
// of 16 or 32 positions at a time while whole blocks remain, and return
// where they stopped (the text's size once every marker has been found).
// Each block is loaded once for the markers' first bytes; the last bytes'
// loads differ with the markers' lengths.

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
        for (std::size_t i = 0; i < N; ++i) {
            if (pass.found[i]) continue;
            const auto* end = reinterpret_cast<const __m128i*>(data + at + pass.markers[i].size() - 1);
            const auto candidates = static_cast<std::uint32_t>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(block, first[i]), _mm_cmpeq_epi8(_mm_loadu_si128(end), last[i]))));
            if (candidates != 0 && begins_at_one_of(data, at, candidates, pass.markers[i])) {
                pass.found[i] = true;
                if (pass.all_found()) return text.size();
            }
        }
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
        for (std::size_t i = 0; i < N; ++i) {
            if (pass.found[i]) continue;
            const auto* end = reinterpret_cast<const __m256i*>(data + at + pass.markers[i].size() - 1);
            const auto candidates = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
                _mm256_cmpeq_epi8(block, first[i]), _mm256_cmpeq_epi8(_mm256_loadu_si256(end), last[i]))));
            if (candidates != 0 && begins_at_one_of(data, at, candidates, pass.markers[i])) {
                pass.found[i] = true;
                if (pass.all_found()) return text.size();
            }
        }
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
MarkerPass<N> search(std::string_view text, std::array<std::string_view, N> markers, MarkerScan scan) {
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
    return search<1>(text, {marker}, scan).found[0];
}

MarkersFound find_markers(std::string_view text, std::string_view first, std::string_view second,
                          MarkerScan scan) {
    const auto pass = search<2>(text, {first, second}, scan);
    return {pass.found[0], pass.found[1]};
}

}  // namespace webproxy
