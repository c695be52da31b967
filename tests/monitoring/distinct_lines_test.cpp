// The lines of drops and errors as the dashboard keeps them: each distinct
// line once, numbers aside, counted with its first and last time, within a
// bound that never pushes out the first lines since start.

#include <gtest/gtest.h>

#include <string>

#include "monitoring/distinct_lines.hpp"

namespace webproxy {
namespace {

using Clock = DistinctLines::Clock;

Clock::time_point at(int second) { return Clock::time_point(std::chrono::seconds(second)); }

TEST(DistinctLines, ARepeatedLineIsKeptOnceWithItsCountAndTimes) {
    DistinctLines lines;
    lines.add("- WebSocket Proxy Client Raise Error : cannot open configuration file 'c.json': No such file", at(1));
    for (int i = 0; i < 168; ++i)
        lines.add("- WebSocket Proxy Client Raise Error : no tone antenna configuration id loaded", at(2 + i));
    // Numbers aside, one line, shown as it came last.
    lines.add("junk datagram (3 more dropped since the last line)", at(200));
    lines.add("junk datagram (41 more dropped since the last line)", at(201));

    const auto kept = lines.lines();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].text, "- WebSocket Proxy Client Raise Error : cannot open configuration file 'c.json': No such file");
    EXPECT_EQ(kept[0].count, 1u);
    EXPECT_EQ(kept[1].count, 168u);
    EXPECT_EQ(kept[1].first, at(2));
    EXPECT_EQ(kept[1].last, at(169));
    EXPECT_EQ(kept[2].text, "junk datagram (41 more dropped since the last line)");
    EXPECT_EQ(kept[2].count, 2u);
    EXPECT_EQ(kept[2].first, at(200));
    EXPECT_EQ(lines.left_out(), 0u);
}

// A stream of ever new lines takes the places of the lines seen least
// recently, but never those of the first lines since start.
TEST(DistinctLines, NewLinesBeyondTheBoundPushOutTheStaleOnesButNotTheFirst) {
    DistinctLines lines;
    int second = 0;
    for (std::size_t i = 0; i < DistinctLines::kept_first; ++i) lines.add("root cause " + std::string(1, char('a' + i)), at(second++));
    lines.add("seen again", at(second++));
    for (std::size_t i = 0; i < 3 * DistinctLines::capacity; ++i) {
        lines.add("origin 'http://" + std::string(1 + i % 26, char('a' + i / 26)) + ".example' refused", at(second++));
        if (i % 8 == 0) lines.add("seen again", at(second++));
    }
    const auto kept = lines.lines();
    ASSERT_EQ(kept.size(), DistinctLines::capacity);
    std::size_t root_causes = 0;
    bool seen_again = false;
    for (const auto& line : kept) {
        root_causes += line.text.starts_with("root cause ");
        seen_again |= line.text == "seen again";
    }
    EXPECT_EQ(root_causes, DistinctLines::kept_first);
    EXPECT_TRUE(seen_again) << "a line that keeps coming keeps its place";
    EXPECT_EQ(lines.left_out(), 3 * DistinctLines::capacity + DistinctLines::kept_first + 1 - DistinctLines::capacity);
    EXPECT_EQ(kept.back().last, at(second - 1)) << "the latest last";
}

TEST(DistinctLines, ALongLineIsKeptCut) {
    DistinctLines lines;
    lines.add(std::string(5000, 'x'), at(1));
    EXPECT_EQ(lines.lines().at(0).text.size(), DistinctLines::max_line_bytes);
}

}  // namespace
}  // namespace webproxy
