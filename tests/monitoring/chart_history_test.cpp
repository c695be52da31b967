// The charts' history: rates per second between readings, five minutes kept,
// every series in the order of the times.

#include <gtest/gtest.h>

#include "monitoring/chart_history.hpp"

namespace webproxy::test {
namespace {

using namespace std::chrono_literals;

// Gives every series the same value, so one expected rate can be checked against all of them in a
// loop.
ChartHistory::Reading reading_of(double value) { return ChartHistory::Reading(chart_series().size(), value); }

TEST(ChartHistory, RatesAreTheGrowthPerSecondSinceTheReadingBefore) {
    ChartHistory history;
    const auto wall = std::chrono::system_clock::time_point(1'700'000'000s);
    const std::chrono::steady_clock::time_point steady{};
    // With no sample yet, latest() is null, while document() after the base reading still has a
    // "times" array, only empty.
    EXPECT_TRUE(history.latest().is_null());
    history.add(wall, steady, reading_of(10));  // the base only
    EXPECT_TRUE(history.document()["times"].as_array().empty());
    // The wall clock moves 1 s here but the steady clock 2 s: a rate of 20 / 2 = 10 shows that the
    // steady clock is the divisor, as the wall clock would give 20.
    history.add(wall + 1s, steady + 2s, reading_of(30));  // 20 in 2 s
    history.add(wall + 2s, steady + 3s, reading_of(25));  // a counter read lower than before: 0, never negative

    const Value document = history.document();
    ASSERT_EQ(document["times"].as_array().size(), 2u);
    // A sample carries the wall time of the later of its two readings, in seconds since the epoch.
    EXPECT_EQ(document["times"].as_array()[0].as_double(), 1'700'000'001.0);
    for (const ChartSeries& series : chart_series()) {
        const Value& rates = document["series"][series.key];
        ASSERT_EQ(rates.as_array().size(), 2u) << series.key;
        EXPECT_EQ(rates.as_array()[0].as_double(), 10.0) << series.key;
        EXPECT_EQ(rates.as_array()[1].as_double(), 0.0) << series.key;
    }
    // Only the newest sample is in latest(), still wrapped in an array as in the whole document.
    EXPECT_EQ(history.latest()["times"].as_array().size(), 1u);
    EXPECT_EQ(history.latest()["times"].as_array()[0].as_double(), 1'700'000'002.0);
}

TEST(ChartHistory, KeepsFiveMinutesOfSamplesOldestFirst) {
    ChartHistory history;
    const auto wall = std::chrono::system_clock::time_point(1'700'000'000s);
    const std::chrono::steady_clock::time_point steady{};
    // 401 readings make 400 samples, timed 1 to 400 s after the start, since the first is only the
    // base.
    for (int second = 0; second <= 400; ++second)
        history.add(wall + std::chrono::seconds(second), steady + std::chrono::seconds(second), reading_of(second));
    const Value document = history.document();
    const auto& times = document["times"].as_array();
    ASSERT_EQ(times.size(), ChartHistory::kept_samples);
    // The oldest 100 samples are gone: 101 to 400 leaves 300, one a second for five minutes.
    EXPECT_EQ(times.front().as_double(), 1'700'000'101.0);
    EXPECT_EQ(times.back().as_double(), 1'700'000'400.0);
    // A series must be trimmed together with the times, or its points would no longer pair with
    // them.
    EXPECT_EQ(document["series"]["engine_answers"].as_array().size(), ChartHistory::kept_samples);
}

}  // namespace
}  // namespace webproxy::test
