/*
 * Estimates distance and angle from the phases of complex I/Q samples. For HADM, a CSV text is
 * parsed into tones, the two sides' samples are multiplied, and the slope of phase over frequency
 * gives a distance per antenna path, which is then averaged. For AoA, chunks are first assembled
 * into one gapless sample sequence; the frequency offset is then removed from it and the phase
 * step between neighbouring antennas gives the angle. Input that breaks the expected layout
 * throws.
 */
#include "tools/common/estimators.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>

#include "formats/conversions.hpp"

namespace webproxy::tools {

namespace {


// Brings a phase to between -pi and pi: 3.5 becomes 3.5 - 6.283 = -2.783.
double wrap(double phase) { return std::remainder(phase, 2.0 * std::numbers::pi); }

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

double field_number(std::string_view field) {
    double v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc{} || end != field.data() + field.size())
        throw std::runtime_error("not a number: '" + std::string(field) + "'");
    return v;
}

// The columns of one antenna path in the header.
struct PathColumns {
    // -1 marks a column not yet seen. Column 0 holds the tone label, so real indices start at 1.
    int ii = -1, iq = -1, ri = -1, rq = -1;
};

// Fits a line to phase over frequency in two stages, because phases are known only modulo a full
// turn. The coarse step must stay below pi per MHz to be unambiguous, which corresponds to about
// 75 m.
double path_distance(const std::vector<double>& freq_mhz, const std::vector<std::complex<double>>& z) {
    // Coarse phase step per MHz from neighbouring tones.
    std::complex<double> sum;
    // Dividing by the magnitude gives each pair equal weight, however strong its tones are. Pairs
    // across a gap in the tone plan are skipped, since their phase step covers more than 1 MHz.
    for (std::size_t k = 1; k < z.size(); ++k)
        if (freq_mhz[k] - freq_mhz[k - 1] == 1.0) sum += z[k] * std::conj(z[k - 1]) / std::abs(z[k] * z[k - 1]);
    if (sum == std::complex<double>{}) throw std::runtime_error("no neighbouring tones 1 MHz apart");
    const double coarse = std::arg(sum);

    // Unwrapped phases: the coarse line plus the wrapped residual, then a least-squares line.
    const double f0 = freq_mhz.front();
    const double phase0 = std::arg(z.front());
    double sf = 0, sp = 0, sff = 0, sfp = 0;
    double previous_residual = 0;
    for (std::size_t k = 0; k < z.size(); ++k) {
        const double df = freq_mhz[k] - f0;
        double residual = wrap(std::arg(z[k]) - phase0 - coarse * df);
        // Keeps the residual continuous across the wrap: after 3.0, a wrapped -3.0 differs by
        // -6.0, which wraps to 0.283, so the residual becomes 3.283 instead of jumping back.
        residual = previous_residual + wrap(residual - previous_residual);
        previous_residual = residual;
        const double phase = coarse * df + residual;
        sf += df;
        sp += phase;
        sff += df * df;
        sfp += df * phase;
    }
    const double n = static_cast<double>(z.size());
    // The denominator is nonzero because the caller supplies at least two tones in strictly
    // ascending frequency.
    const double slope = (n * sfp - sf * sp) / (n * sff - sf * sf);  // radians per MHz
    // The signal travels the distance twice, hence 4 pi rather than 2 pi, and phase falls as
    // frequency rises, hence the minus. A slope of -0.1 radians per MHz gives about 2.39 m.
    return -slope * kSpeedOfLight / (4.0 * std::numbers::pi * 1e6);
}

}  // namespace

HadmEstimate estimate_hadm_distance(std::string_view text) {
    auto lines = split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // One header and two tones are the least from which a slope can be fitted.
    if (lines.size() < 3) throw std::runtime_error("too few lines in the I/Q text");

    const auto header = split(lines[0], ',');
    if (header.empty() || !header[0].empty()) throw std::runtime_error("the I/Q header does not start with a comma");
    std::map<int, PathColumns> paths;
    for (std::size_t c = 1; c < header.size(); ++c) {
        const auto name = header[c];
        if (name.size() < 5) throw std::runtime_error("unknown column " + std::string(name));
        int path = 0;
        const auto tail = name.substr(4);
        const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), path);
        if (ec != std::errc{} || end != tail.data() + tail.size()) throw std::runtime_error("unknown column " + std::string(name));
        const auto prefix = name.substr(0, 4);
        // Columns are collected by path number, so they may stand in any order; the loop after
        // this one checks that each path has all four.
        auto& cols = paths[path];
        if (prefix == "i_i_") cols.ii = static_cast<int>(c);
        else if (prefix == "i_q_") cols.iq = static_cast<int>(c);
        else if (prefix == "r_i_") cols.ri = static_cast<int>(c);
        else if (prefix == "r_q_") cols.rq = static_cast<int>(c);
        else throw std::runtime_error("unknown column " + std::string(name));
    }
    for (const auto& [p, cols] : paths)
        if (cols.ii < 0 || cols.iq < 0 || cols.ri < 0 || cols.rq < 0)
            throw std::runtime_error("path " + std::to_string(p) + " lacks a column");

    std::vector<double> freq;
    std::vector<std::vector<double>> rows;
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const auto fields = split(lines[l], ',');
        if (fields.size() != header.size()) throw std::runtime_error("line " + std::to_string(l) + " has the wrong field count");
        const double label = field_number(fields[0]);
        double f = 0;
        try {
            f = hadm_tone_frequency_mhz(static_cast<std::int64_t>(label));
        } catch (const std::out_of_range& e) {
            throw std::runtime_error(e.what());
        }
        // Strict order also rules out duplicate tones, and path_distance relies on it when it
        // compares neighbours.
        if (!freq.empty() && f <= freq.back())
            throw std::runtime_error("tones not in ascending frequency at sample index " + std::string(fields[0]));
        freq.push_back(f);
        std::vector<double> values;
        // The label's place is filled with 0.0 so that the header's column indices apply to the
        // row unchanged.
        for (std::size_t c = 0; c < fields.size(); ++c) values.push_back(c == 0 ? 0.0 : field_number(fields[c]));
        rows.push_back(std::move(values));
    }

    HadmEstimate estimate;
    estimate.tones = static_cast<int>(rows.size());
    estimate.paths = static_cast<int>(paths.size());
    double total = 0;
    for (const auto& [p, cols] : paths) {
        std::vector<std::complex<double>> z;
        // Multiplying the two sides adds their phases. The offset between the two oscillators
        // enters them with opposite signs and cancels, leaving the round-trip phase.
        for (const auto& r : rows) z.push_back(std::complex<double>(r[cols.ii], r[cols.iq]) * std::complex<double>(r[cols.ri], r[cols.rq]));
        total += path_distance(freq, z);
    }
    estimate.distance_m = total / static_cast<double>(paths.size());
    return estimate;
}

std::vector<std::complex<double>> aoa_packet_samples(const Value& packet) {
    const Value& acc = packet["acc_data"];
    const std::int64_t length = acc["samplesLength"].as_int64();
    // Bounds the length before it sizes the buffers.
    if (length <= 0 || length > 100000) throw std::runtime_error("implausible samplesLength");
    std::vector<std::complex<double>> samples(static_cast<std::size_t>(length));
    std::vector<bool> seen(samples.size(), false);
    for (const auto& [name, chunk] : acc["offset_vs_samples"].as_object()) {
        const std::int64_t offset = integer_converted(Value(name));
        const auto& array = chunk.as_array();
        for (std::size_t j = 0; j < array.size(); ++j) {
            const std::int64_t s = offset + static_cast<std::int64_t>(j);
            // Samples beyond the announced length are ignored: with length 70, the chunk at offset
            // 64 contributes only its first 6 samples. Chunks may come in any order, and the check
            // after the loop finds the holes.
            if (s < 0 || s >= length) continue;
            samples[s] = {array[j]["i"].as_double(), array[j]["q"].as_double()};
            seen[s] = true;
        }
    }
    for (std::size_t s = 0; s < seen.size(); ++s)
        if (!seen[s]) throw std::runtime_error("sample " + std::to_string(s) + " is missing");
    return samples;
}

double estimate_aoa_angle_deg(const std::vector<std::complex<double>>& samples, double carrier_hz,
                              const AoaArray& array) {
    const std::size_t n = static_cast<std::size_t>(array.antennas);
    if (samples.size() < 2 * n) throw std::runtime_error("too few samples for the array");
    std::complex<double> cycle;
    // Takes the antenna pattern to repeat every n samples, so samples n apart share an antenna and
    // their phase difference comes from the frequency offset alone. Dividing by n then gives the
    // offset per sample.
    for (std::size_t s = 0; s + n < samples.size(); ++s) cycle += samples[s + n] * std::conj(samples[s]);
    const double cfo = std::arg(cycle) / static_cast<double>(n);

    std::vector<std::complex<double>> per_antenna(n);
    // Each sample is turned back by the offset accumulated up to its position before it is added
    // to its antenna's sum; otherwise switching time would look like a change of angle.
    for (std::size_t s = 0; s < samples.size(); ++s)
        per_antenna[aoa_antenna_of_sample(static_cast<int>(s), array)] += samples[s] * std::polar(1.0, -cfo * static_cast<double>(s));
    std::complex<double> steps;
    for (std::size_t a = 1; a < n; ++a) steps += per_antenna[a] * std::conj(per_antenna[a - 1]);
    const double lambda = kSpeedOfLight / carrier_hz;
    // With antennas half a wavelength apart, a phase step of pi/2 gives a sine of 0.5 and so 30
    // degrees.
    const double sine = std::arg(steps) * lambda / (2.0 * std::numbers::pi * array.spacing_m);
    // Noise can push the sine slightly past 1, where asin would return NaN.
    return std::asin(std::clamp(sine, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

}  // namespace webproxy::tools
