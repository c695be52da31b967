// The marker tests against the plain substring search, with 16- and 32-byte
// vectors: markers at every position of texts of every length around two
// blocks of either size (at the start, at the end, across a block's edge, in
// texts shorter than a block), near misses that share the first and last
// letters, and markers cut off at the end.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "processing/marker_search.hpp"

namespace webproxy {
namespace {

const std::vector<std::string> kMarkers = {"RESULT_RAW", "RTLS_SUCCESS", "RTLS_CMD_CL_AOA_RESULT_RAW", "RT", "R", ""};

bool found(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

class ContainsMarker : public testing::TestWithParam<MarkerScan> {};

TEST_P(ContainsMarker, AgreesWithTheSubstringSearchAtEveryPosition) {
    for (const std::string& marker : kMarkers) {
        // A near miss: first and last letters right, one letter between them wrong.
        std::string near_miss = marker;
        if (near_miss.size() > 2) near_miss[near_miss.size() / 2] = 'x';
        for (std::size_t length = 0; length <= 100; ++length) {
            const std::string filler(length, 'R');  // the first letter everywhere
            ASSERT_EQ(contains_marker(filler, marker, GetParam()), found(filler, marker))
                << marker << " in " << length << " R's";
            for (std::size_t at = 0; at + marker.size() <= length; ++at) {
                std::string text(length, '.');
                text.replace(at, marker.size(), marker);
                EXPECT_TRUE(contains_marker(text, marker, GetParam())) << marker << " at " << at << " of " << length;
                std::string miss(length, '.');
                miss.replace(at, near_miss.size(), near_miss);
                ASSERT_EQ(contains_marker(miss, marker, GetParam()), found(miss, marker)) << miss;
            }
            // Cut off by the end of the text.
            if (!marker.empty() && length >= marker.size() - 1) {
                std::string cut(length, '.');
                cut.replace(length - (marker.size() - 1), marker.size() - 1, marker.substr(0, marker.size() - 1));
                EXPECT_EQ(contains_marker(cut, marker, GetParam()), found(cut, marker)) << cut;
            }
        }
    }
}

TEST_P(ContainsMarker, FindsAMarkerAmongManyNearMisses) {
    std::string text;
    for (int k = 0; k < 40; ++k) text += "\"PACKET_CORRECTLY_RECEIVED\", RESULT_RAX, ";
    EXPECT_FALSE(contains_marker(text, "RESULT_RAW", GetParam()));
    text.insert(777, "RESULT_RAW");
    EXPECT_TRUE(contains_marker(text, "RESULT_RAW", GetParam()));
    EXPECT_FALSE(contains_marker(text, "RTLS_SUCCESS", GetParam()));
}

// Both markers placed at every pair of positions (each may also be absent),
// whichever of them comes first, in texts around two blocks long: each is
// told found exactly where the substring search finds it.
TEST_P(ContainsMarker, TwoMarkersInOnePassAgreeWithTheSubstringSearch) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"_ENABLE", "RESULT_RAW"}, {"RESULT_RAW", "_ENABLE"}, {"AB", "ABC"}, {"", "_ENABLE"}, {"X", "RESULT_RAW"}};
    for (const auto& [first, second] : pairs)
        for (const std::size_t length : {std::size_t{0}, std::size_t{6}, std::size_t{31}, std::size_t{47},
                                         std::size_t{64}, std::size_t{77}})
            for (std::size_t a = 0; a <= length + 1; ++a)
                for (std::size_t b = 0; b <= length + 1; ++b) {
                    std::string text(length, '.');
                    // A position past the end leaves the marker out.
                    if (a + first.size() <= length) text.replace(a, first.size(), first);
                    if (b + second.size() <= length) text.replace(b, second.size(), second);
                    const MarkersFound got = find_markers(text, first, second, GetParam());
                    ASSERT_EQ(got.first, found(text, first)) << first << " in " << text;
                    ASSERT_EQ(got.second, found(text, second)) << second << " in " << text;
                }
}

INSTANTIATE_TEST_SUITE_P(Vectors, ContainsMarker, testing::Values(MarkerScan::widest, MarkerScan::narrow),
                         [](const testing::TestParamInfo<MarkerScan>& info) {
                             return info.param == MarkerScan::widest ? "Widest" : "Narrow";
                         });

}  // namespace
}  // namespace webproxy
