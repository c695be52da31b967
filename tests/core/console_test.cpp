// A report that may come often: at most one line an interval goes out, the
// next one telling how many were left out before it, in the report's words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/console.hpp"

namespace webproxy {
namespace {

using Clock = ErrorReport::Clock;

Clock::time_point at_ms(int ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(ErrorReport, LetsOneLineAnIntervalThroughAndCountsTheOthers) {
    struct Case {
        std::vector<int> times_ms;  // of the reports, in the order made
        std::vector<std::string> written;
    };
    const Case cases[] = {
        // The first line goes out at once, whatever the clock says.
        {{0}, {"line 0"}},
        // One left out within the interval: the singular words.
        {{0, 999, 1000}, {"line 0", "line 2 (1 more dropped since the last line)"}},
        // Several: the plural words; the interval counts from the last line written.
        {{0, 10, 20, 1500, 2400, 2500},
         {"line 0", "line 3 (2 datagrams dropped since the last line)", "line 5 (1 more dropped since the last line)"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> written;
        ErrorReport report({[&](std::string line) { written.push_back(std::move(line)); }}, std::chrono::seconds(1),
                           {"more dropped", "datagrams dropped"});
        for (std::size_t i = 0; i < c.times_ms.size(); ++i)
            report("line " + std::to_string(i), at_ms(c.times_ms[i]));
        EXPECT_EQ(written, c.written) << "reports at " << testing::PrintToString(c.times_ms);
    }
}

}  // namespace
}  // namespace webproxy
