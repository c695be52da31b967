// The marker test against the plain substring search: markers at every
// position of texts of every length around the 16-byte blocks, near misses
// that share the first and last letters, and markers cut off at the end.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "processing/marker_search.hpp"

namespace webproxy {
namespace {

const std::vector<std::string> kMarkers = {"RESULT_RAW", "RTLS_SUCCESS", "RTLS_CMD_CL_AOA_RESULT_RAW", "RT", "R", ""};

bool found(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

TEST(ContainsMarker, AgreesWithTheSubstringSearchAtEveryPosition) {
    for (const std::string& marker : kMarkers) {
        // A near miss: first and last letters right, one letter between them wrong.
        std::string near_miss = marker;
        if (near_miss.size() > 2) near_miss[near_miss.size() / 2] = 'x';
        for (std::size_t length = 0; length <= 70; ++length) {
            const std::string filler(length, 'R');  // the first letter everywhere
            ASSERT_EQ(contains_marker(filler, marker), found(filler, marker)) << marker << " in " << length << " R's";
            for (std::size_t at = 0; at + marker.size() <= length; ++at) {
                std::string text(length, '.');
                text.replace(at, marker.size(), marker);
                EXPECT_TRUE(contains_marker(text, marker)) << marker << " at " << at << " of " << length;
                std::string miss(length, '.');
                miss.replace(at, near_miss.size(), near_miss);
                ASSERT_EQ(contains_marker(miss, marker), found(miss, marker)) << miss;
            }
            // Cut off by the end of the text.
            if (!marker.empty() && length >= marker.size() - 1) {
                std::string cut(length, '.');
                cut.replace(length - (marker.size() - 1), marker.size() - 1, marker.substr(0, marker.size() - 1));
                EXPECT_EQ(contains_marker(cut, marker), found(cut, marker)) << cut;
            }
        }
    }
}

TEST(ContainsMarker, FindsAMarkerAmongManyNearMisses) {
    std::string text;
    for (int k = 0; k < 40; ++k) text += "\"PACKET_CORRECTLY_RECEIVED\", RESULT_RAX, ";
    EXPECT_FALSE(contains_marker(text, "RESULT_RAW"));
    text.insert(777, "RESULT_RAW");
    EXPECT_TRUE(contains_marker(text, "RESULT_RAW"));
    EXPECT_FALSE(contains_marker(text, "RTLS_SUCCESS"));
}

}  // namespace
}  // namespace webproxy
