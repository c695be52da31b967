/*
 * Turns counter readings into rates per second and writes the kept ones as a JSON document. A
 * reading from read goes to add, which compares it with the reading before and files the rates as
 * a sample; document and latest then lay samples out by series. The list from chart_series fixes
 * which position belongs to which series in readings, samples and documents alike. Nothing here
 * locks, so calls on one object must not overlap a call to add.
 */
#include "monitoring/chart_history.hpp"

#include <algorithm>

#include "monitoring/metrics.hpp"

namespace webproxy {

namespace {

constexpr std::array charted_metrics{Metric::backend_messages, Metric::packets_sent, Metric::engine_answers,
                                     Metric::texts_delivered};

std::vector<ChartSeries> make_chart_series() {
    std::vector<ChartSeries> series;
    for (const Metric metric : charted_metrics) {
        const MetricInfo& info = info_of(metric);
        if (info.label.empty()) {
            series.push_back({metric, 0, std::string(info.key)});
            continue;
        }
        for (std::size_t i = 0; i < info.values.size(); ++i)
            series.push_back({metric, i, std::string(info.key) + "." + std::string(info.values[i])});
    }
    return series;
}

}  // namespace

const std::vector<ChartSeries>& chart_series() {
    // Built on the first call and never changed after, so the reference stays valid and positions
    // in it keep their meaning.
    static const std::vector<ChartSeries> series = make_chart_series();
    return series;
}

ChartHistory::Reading ChartHistory::read(const Metrics& metrics) {
    Reading reading;
    for (const ChartSeries& series : chart_series()) reading.push_back(metrics.value(series.metric, series.index));
    return reading;
}

void ChartHistory::add(std::chrono::system_clock::time_point time, std::chrono::steady_clock::time_point now,
                       const Reading& reading) {
    // The steady clock must have moved on, or the division below has no time to divide by, and
    // sizes must match, as both readings are indexed together. A counter going from 100 to 150 in
    // 2 seconds gives 25.
    if (last_ && now > last_->first && last_->second.size() == reading.size()) {
        const double seconds = std::chrono::duration<double>(now - last_->first).count();
        Sample sample{std::chrono::duration<double>(time.time_since_epoch()).count(), {}};
        for (std::size_t i = 0; i < reading.size(); ++i)
            // A counter never falls; max keeps a reading taken mid-update from showing a negative rate.
            sample.rates.push_back(std::max(reading[i] - last_->second[i], 0.0) / seconds);
        samples_.push_back(std::move(sample));
        if (samples_.size() > kept_samples) samples_.pop_front();
    }
    // Done even when no sample was added: a first or refused reading becomes the base of the next.
    last_.emplace(now, reading);
}

Value ChartHistory::document_of(std::deque<Sample>::const_iterator first) const {
    Array times;
    std::vector<Array> rates(chart_series().size());
    for (auto at = first; at != samples_.end(); ++at) {
        times.emplace_back(at->time);
        for (std::size_t i = 0; i < rates.size() && i < at->rates.size(); ++i) rates[i].emplace_back(at->rates[i]);
    }
    Object series;
    for (std::size_t i = 0; i < rates.size(); ++i) series.set(chart_series()[i].key, Value(std::move(rates[i])));
    Object document;
    document.set("times", Value(std::move(times)));
    document.set("series", Value(std::move(series)));
    return document;
}

Value ChartHistory::document() const { return document_of(samples_.begin()); }

Value ChartHistory::latest() const {
    if (samples_.empty()) return Value();
    return document_of(std::prev(samples_.end()));
}

}  // namespace webproxy
