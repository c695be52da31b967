/*
 * Builds the JSON for devices out of the device table, in three sizes: counts and bounds, those
 * plus a row per device, or one device's row with its latest drawings. Small helpers turn numbers
 * into JSON values, the middle ones build a row or a drawing, and the functions at the end read
 * the table and join the parts. One DeviceNow is handed down through a whole document, so that the
 * ages, rates and times in it refer to the same instant.
 */
#include "monitoring/device_view.hpp"

#include <cmath>
#include <algorithm>
#include <complex>
#include <numbers>

namespace webproxy {

namespace {

// JSON has no NaN or infinity, so such a number becomes an empty Value, written as null.
Value number(double x) { return std::isfinite(x) ? Value(x) : Value(); }
Value count(std::uint64_t n) { return Value(n); }

// The age on the steady clock is taken off the wall time of the same instant: 5 s before
// now.steady, with the wall at 1000 s, gives 995. The two readings in now must be taken together,
// or the times shift by the gap between them.
double wall_seconds(DeviceClock::time_point t, const DeviceNow& now) {
    const auto wall = now.wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now.steady - t);
    return std::chrono::duration<double>(wall.time_since_epoch()).count();
}

template <class Range, class Get>
Value series(const Range& range, Get&& get) {
    // One output element per input element, null where get yields no finite number, so that arrays
    // made from the same samples stay aligned by position.
    Array out;
    out.reserve(std::size(range));
    for (const auto& element : range) out.push_back(number(get(element)));
    return Value(std::move(out));
}

Value series_of(const std::vector<double>& values) {
    return series(values, [](double x) { return x; });
}

Value device_row(const Device& device, const DeviceNow& now) {
    Object row;
    row.set("identifier", Value(device.identifier));
    Array features;
    Object rates;
    Object measurements;
    for (const Feature feature : all_features) {
        const FeatureFigures& figures = device.figures(feature);
        // An unseen feature is absent from all three members, so the names in features are also
        // the keys of rates and measurements.
        if (!figures.seen) continue;
        features.emplace_back(name_of(feature));
        rates.set(std::string(name_of(feature)), number(device.rate(feature, now.steady)));
        measurements.set(std::string(name_of(feature)), count(figures.measurements));
    }
    row.set("features", Value(std::move(features)));
    row.set("rates", Value(std::move(rates)));
    row.set("measurements", Value(std::move(measurements)));
    row.set("last_seen", number(wall_seconds(device.last_seen, now)));
    row.set("age_s", number(std::chrono::duration<double>(now.steady - device.last_seen).count()));
    Object dropped;
    dropped.set("aoa", count(device.figures(Feature::aoa).chunks_dropped));
    dropped.set("cl_aoa", count(device.figures(Feature::cl_aoa).chunks_dropped));
    row.set("chunks_dropped", Value(std::move(dropped)));
    row.set("hadm_subset_failures", count(device.hadm_subset_failures));
    row.set("hadm_rtt_mean_raw", number(device.hadm_rtt_mean_raw));
    row.set("hadm_rssi", number(device.hadm_rssi));
    row.set("aoa_rssi", number(device.figures(Feature::aoa).latest_rssi));
    row.set("cl_aoa_rssi", number(device.figures(Feature::cl_aoa).latest_rssi));
    const auto history = device.rtt_history.means(now.steady);
    row.set("rtt_history", series(history, [](double x) { return x; }));
    return Value(std::move(row));
}

Value aoa_value(const AoaDrawing& drawing, const DeviceNow& now) {
    Object out;
    out.set("time", number(wall_seconds(drawing.time, now)));
    out.set("connHandle", drawing.handle);
    out.set("channel", drawing.channel);
    out.set("samplesLength", Value(drawing.samples_length));
    out.set("cut", Value(drawing.cut));
    out.set("antenna_told", Value(drawing.antenna_told));
    const auto& s = drawing.samples;
    out.set("index", series(s, [](const AoaSample& x) { return static_cast<double>(x.index); }));
    out.set("i", series(s, [](const AoaSample& x) { return static_cast<double>(x.i); }));
    out.set("q", series(s, [](const AoaSample& x) { return static_cast<double>(x.q); }));
    out.set("amplitude", series(s, [](const AoaSample& x) { return std::hypot(double{x.i}, double{x.q}); }));
    out.set("phase", series(s, [](const AoaSample& x) { return std::atan2(double{x.q}, double{x.i}); }));
    // Null instead of an array when the antennas were not told, so a reader must check before
    // indexing.
    out.set("antenna", drawing.antenna_told
                           ? series(s, [](const AoaSample& x) { return static_cast<double>(x.antenna); })
                           : Value());
    return Value(std::move(out));
}

// The distance that a phase slope (radians per MHz) stands for: the two-way
// phase turns by -4 pi f d / c.
double slope_distance(const std::vector<double>& freq, const std::vector<double>& phase) {
    // Sums for a least-squares line of phase over frequency, in one pass; a pair with either value
    // not finite is left out of all of them.
    double n = 0, sf = 0, sp = 0, sff = 0, sfp = 0;
    for (std::size_t k = 0; k < freq.size(); ++k) {
        if (!std::isfinite(freq[k]) || !std::isfinite(phase[k])) continue;
        n += 1, sf += freq[k], sp += phase[k], sff += freq[k] * freq[k], sfp += freq[k] * phase[k];
    }
    // This is n squared times the variance of the frequencies: zero when they are all the same,
    // where no slope exists.
    const double denominator = n * sff - sf * sf;
    if (n < 2 || denominator == 0) return not_a_number;
    const double slope = (n * sfp - sf * sp) / denominator;
    // The 1e6 turns MHz into Hz. A phase falling by 0.0419 rad per MHz gives 0.0419 * 300 /
    // 12.566, about 1 m.
    return -slope * 300000000.0 / (4 * std::numbers::pi * 1e6);
}

// Tone frequencies in MHz of the 2.4 GHz band: only then is a phase slope a distance here.
bool in_megahertz(const std::vector<double>& freq) {
    // all_of is true for an empty list, hence the first check; a single NaN frequency makes the
    // answer false.
    return !freq.empty() && std::all_of(freq.begin(), freq.end(), [](double f) { return f >= 2400 && f <= 2500; });
}

Value hadm_value(const HadmDrawing& drawing, const DeviceNow& now) {
    Object out;
    out.set("time", number(wall_seconds(drawing.time, now)));
    out.set("rtt_mean_raw", number(drawing.rtt_mean_raw));
    out.set("rssi", number(drawing.rssi));
    out.set("paths", Value(static_cast<std::uint64_t>(drawing.paths)));
    std::vector<double> freq;
    for (const HadmTone& tone : drawing.tones) freq.push_back(tone.freq);
    out.set("freq", series_of(freq));
    out.set("i_rtt_dist", series(drawing.tones, [](const HadmTone& t) { return t.rtt_dist; }));
    Array paths;
    for (std::size_t p = 0; p < drawing.paths; ++p) {
        // A tone's iq holds four numbers per path in a row: initiator i and q, then reflector i
        // and q. Column 2 of path 1 is thus iq[6], and iq must hold at least 4 * paths elements.
        const auto column = [&](std::size_t c) {
            return series(drawing.tones, [&](const HadmTone& t) { return t.iq[4 * p + c]; });
        };
        std::vector<double> initiator_amplitude, reflector_amplitude, phase;
        for (const HadmTone& t : drawing.tones) {
            const std::complex<double> initiator(t.iq[4 * p], t.iq[4 * p + 1]);
            const std::complex<double> reflector(t.iq[4 * p + 2], t.iq[4 * p + 3]);
            initiator_amplitude.push_back(std::abs(initiator));
            reflector_amplitude.push_back(std::abs(reflector));
            // Multiplying adds the two angles, which gives the two-way phase, wrapped by arg to
            // within pi of zero: 2 rad and 2 rad come out as 4 - 2 pi, about -2.28.
            phase.push_back(std::arg(initiator * reflector));
        }
        // Must come before the slope is fitted, since a jump of 2 pi between neighbouring tones
        // would tilt the line.
        phase = unwrapped_phase(phase);
        Object path;
        path.set("path", Value(static_cast<std::uint64_t>(p)));
        path.set("i_i", column(0));
        path.set("i_q", column(1));
        path.set("r_i", column(2));
        path.set("r_q", column(3));
        path.set("initiator_amplitude", series_of(initiator_amplitude));
        path.set("reflector_amplitude", series_of(reflector_amplitude));
        path.set("phase", series_of(phase));
        path.set("slope_distance", number(in_megahertz(freq) ? slope_distance(freq, phase) : not_a_number));
        paths.emplace_back(std::move(path));
    }
    out.set("path_series", Value(std::move(paths)));
    return Value(std::move(out));
}

Value procedures_value(const Device& device, const DeviceNow& now) {
    Object out;
    Array outcomes;
    std::uint64_t succeeded = 0;
    for (const HadmOutcomeNote& note : device.hadm_outcomes) {
        Object o;
        o.set("time", number(wall_seconds(note.time, now)));
        o.set("succeeded", Value(note.succeeded));
        outcomes.emplace_back(std::move(o));
        // Counted over the same list as kept, so the two together give the success ratio.
        succeeded += note.succeeded;
    }
    out.set("kept", count(device.hadm_outcomes.size()));
    out.set("succeeded", count(succeeded));
    out.set("outcomes", Value(std::move(outcomes)));
    return Value(std::move(out));
}

}  // namespace

std::vector<double> unwrapped_phase(const std::vector<double>& phase) {
    std::vector<double> out(phase.size(), not_a_number);
    double previous_raw = not_a_number;
    double previous = not_a_number;
    for (std::size_t k = 0; k < phase.size(); ++k) {
        // The element stays the NaN it was filled with; previous and previous_raw stay too, so the
        // next finite value continues from the last one before the gap.
        if (!std::isfinite(phase[k])) continue;
        // The step between raw neighbours is reduced by whole turns to at most pi either way and
        // added to the running value: raw 3.0 then -3.0 is a step of -6.0, reduced to 0.28, giving
        // 3.28. The first finite value is taken as it is.
        out[k] = std::isfinite(previous) ? previous + std::remainder(phase[k] - previous_raw, 2 * std::numbers::pi)
                                         : phase[k];
        previous_raw = phase[k];
        previous = out[k];
    }
    return out;
}

Value devices_summary(const DeviceTable& table, const DeviceNow& now, std::uint64_t missed_events) {
    Object out;
    out.set("active", count(table.size()));
    out.set("limit", count(DeviceTable::max_devices));
    out.set("window_s", count(std::chrono::seconds(DeviceTable::window).count()));
    out.set("left_out", count(table.left_out(now.steady)));
    out.set("missed_events", count(missed_events));
    out.set("history_step_s", count(std::chrono::seconds(ValueHistory::step).count()));
    return Value(std::move(out));
}

Value devices_document(const DeviceTable& table, const DeviceNow& now, std::uint64_t missed_events) {
    Value document = devices_summary(table, now, missed_events);
    Array list;
    list.reserve(table.size());
    table.for_each_latest_first([&](const Device& device) { list.push_back(device_row(device, now)); });
    document.as_object().set("list", Value(std::move(list)));
    return document;
}

std::optional<Value> device_document(const DeviceTable& table, std::string_view identifier, const DeviceNow& now) {
    const Device* device = table.find(identifier);
    // No value at all tells an unknown identifier from a known device that has no drawings yet.
    if (!device) return std::nullopt;
    Value document = device_row(*device, now);
    Object& out = document.as_object();
    // Slot 0 of latest_aoa is for aoa and slot 1 for cl_aoa; an empty slot is written as null.
    out.set("aoa", device->latest_aoa[0] ? aoa_value(*device->latest_aoa[0], now) : Value());
    out.set("cl_aoa", device->latest_aoa[1] ? aoa_value(*device->latest_aoa[1], now) : Value());
    out.set("hadm", device->latest_hadm ? hadm_value(*device->latest_hadm, now) : Value());
    out.set("hadm_procedures", procedures_value(*device, now));
    return document;
}

}  // namespace webproxy
