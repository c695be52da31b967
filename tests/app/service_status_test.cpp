// The service's status line and its count of packets over the last minute.

#include <gtest/gtest.h>

#include "app/service_notifier.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStatus, LineTellsBackEndFrontEndsPacketsAndWhatIsWrongWithTheEngine) {
    EXPECT_EQ(status_line({false, 0, 7}, 0),
              "back end not connected; 0 front ends; 0 packets sent in the last minute");
    EXPECT_EQ(status_line({true, 1, 7}, 1), "back end connected; 1 front end; 1 packet sent in the last minute");
    EXPECT_EQ(status_line({true, 12, 7}, 345), "back end connected; 12 front ends; 345 packets sent in the last minute");
    EXPECT_EQ(status_line({true, 1, 7, false, false}, 0),
              "back end connected; 1 front end; 0 packets sent in the last minute; engine answers port not bound");
    EXPECT_EQ(status_line({true, 1, 7, true, true}, 30),
              "back end connected; 1 front end; 30 packets sent in the last minute; engine not answering");
}

// Totals sampled at the given seconds: the growth since the newest sample at
// least a minute old (or since the first).
TEST(ServiceStatus, PacketsCountOverTheLastMinuteOnly) {
    struct Sample {
        int second;
        std::int64_t total;
        std::int64_t expected;
    };
    const Sample samples[] = {{0, 5, 0},     {1, 8, 3},     {30, 20, 15},  {59, 20, 15},  {61, 26, 18},
                              {90, 26, 6},   {150, 26, 0},  {151, 27, 1},  {400, 30, 3},  {401, 30, 3},  {461, 30, 0}};
    LastMinuteCount count;
    const auto start = std::chrono::steady_clock::time_point{};
    for (const Sample& s : samples)
        EXPECT_EQ(count.add(start + std::chrono::seconds(s.second), s.total), s.expected) << "at " << s.second << " s";
}

}  // namespace
}  // namespace webproxy
