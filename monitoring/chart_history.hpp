#pragma once
// The dashboard's charts over the last five minutes, kept by the proxy so
// that a page opened late draws them at once (GET /history) and every page
// draws the same points: once a second the monitoring thread adds, for each
// series of each chart, its rate per second since the sample before.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "formats/json_value.hpp"
#include "monitoring/metric_table.hpp"

namespace webproxy {

class Metrics;

// One series: a counter and one of its label values (index 0 for a counter
// without a label); its key is "metric" or "metric.value", as the dashboard
// names figures.
struct ChartSeries {
    Metric metric;
    std::size_t index = 0;
    std::string key;
};

// The series of the dashboard's charts, in the metric table's order: back-end
// messages by kind, packets by feature, engine answers, texts delivered.
const std::vector<ChartSeries>& chart_series();

class ChartHistory {
public:
    // Five minutes at one sample a second.
    static constexpr std::size_t kept_samples = 300;

    // The counters' values now: one per series of chart_series().
    using Reading = std::vector<double>;
    static Reading read(const Metrics& metrics);

    // Adds a sample of the rates since the last reading; the first reading
    // only sets the base. time: when, for the page's labels; now: a steady
    // clock reading, for the rates.
    void add(std::chrono::system_clock::time_point time, std::chrono::steady_clock::time_point now,
             const Reading& reading);

    // {"times": [seconds since the epoch...], "series": {key: [rate...]}},
    // oldest first, each series in the order of times.
    Value document() const;
    // The newest sample alone in the same form, or null before the first.
    Value latest() const;

private:
    struct Sample {
        double time;
        std::vector<double> rates;
    };
    Value document_of(std::deque<Sample>::const_iterator first) const;

    std::deque<Sample> samples_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, Reading>> last_;
};

}  // namespace webproxy
