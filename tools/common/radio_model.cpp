/*
 * Turns a known distance or angle into the noisy integer I/Q, tick and RSSI values a radio would
 * report. HADM procedures are built tone by tone from the hop plan and the antenna table, and AoA
 * samples from the channel's wavelength and the switching order. Randomness comes from the
 * caller's generator, so the order of draws decides the output for a given seed.
 */
#include "tools/common/radio_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace webproxy::tools {

namespace {


// Rounds to the nearest integer, with halves going away from zero.
IQ quantize(std::complex<double> z) {
    return {static_cast<int>(std::lround(z.real())), static_cast<int>(std::lround(z.imag()))};
}

double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// A value whose magnitude lies in [lo, hi), with a random sign.
double signed_magnitude(std::mt19937_64& rng, double lo, double hi) {
    const double m = uniform(rng, lo, hi);
    return std::bernoulli_distribution(0.5)(rng) ? m : -m;
}

}  // namespace

int hadm_tone_frequency_mhz(std::int64_t sample_index) {
    if (sample_index < 0 || sample_index >= kHadmToneCount)
        throw std::out_of_range("sample index " + std::to_string(sample_index) + " is outside the tone plan");
    // Index 0 gives 2402 MHz, index 1 gives 2439, and index 3 gives 2402 + (111 mod 80) = 2433.
    return kHadmFirstToneMhz + static_cast<int>((sample_index * kHadmHopStep) % kHadmToneCount);
}

AntennaCounts hadm_antenna_counts(int config_id) {
    // Indexed by configuration id as {initiator, reflector}, so the order of entries matters. Id 7
    // is two antennas on each side.
    static constexpr AntennaCounts table[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 2}};
    if (config_id < 0 || config_id > 7)
        throw std::out_of_range("tone antenna configuration id " + std::to_string(config_id) + " is not 0 to 7");
    return table[config_id];
}

// Yields 1 to 4 paths; ids 3, 6 and 7 all give 4. A bad id throws from the lookup.
int hadm_antenna_paths(int config_id) {
    const auto counts = hadm_antenna_counts(config_id);
    return counts.initiator * counts.reflector;
}

std::int64_t rtt_ticks_for_distance(double distance_m) {
    // One tick is 3.125 m of distance, so 10 m is 3.2 ticks and rounds to 3.
    return std::llround(2.0 * distance_m / kSpeedOfLight / kRttTickSeconds);
}

HadmProcedure simulate_hadm_procedure(double distance_m, int config_id, std::mt19937_64& rng) {
    const int paths = hadm_antenna_paths(config_id);
    std::normal_distribution<double> noise(0.0, 1.0);
    // Added on the initiator and subtracted on the reflector, so it drops out when the two sides
    // are multiplied.
    const double lo_phase = uniform(rng, -std::numbers::pi, std::numbers::pi);
    std::vector<double> path_phase(paths);
    for (auto& phase : path_phase) phase = uniform(rng, -std::numbers::pi, std::numbers::pi);

    struct Side {
        double amplitude;
        std::complex<double> dc;
    };
    auto make_side = [&] {
        const double amplitude = uniform(rng, 400.0, 800.0);
        // Each axis of the offset is at least 1.2 times the amplitude, which keeps the noiseless
        // signal circle clear of both axes.
        return Side{amplitude, {signed_magnitude(rng, 1.2 * amplitude, 1.8 * amplitude),
                                signed_magnitude(rng, 1.2 * amplitude, 1.8 * amplitude)}};
    };
    const Side initiator_side = make_side();
    const Side reflector_side = make_side();
    const double ticks_exact = 2.0 * distance_m / kSpeedOfLight / kRttTickSeconds;

    HadmProcedure procedure;
    // Index 0 is left out of the draw, so the first tone is never lost. The same index may be
    // drawn twice, which just means fewer distinct lost tones.
    std::uniform_int_distribution<int> lost_count(0, 3), lost_index(1, kHadmToneCount - 1);
    for (int n = lost_count(rng); n > 0; --n) procedure.lost_tones.push_back(lost_index(rng));

    const int rssi = rssi_for_distance(distance_m, rng);
    auto make_tone = [&](const Side& side, int k, int freq, double one_way_phase, bool initiator) {
        HadmTone tone;
        tone.freq_mhz = freq;
        // Both sides look in the same list, so a tone is lost on both or on neither.
        const bool lost = std::ranges::find(procedure.lost_tones, k) != procedure.lost_tones.end();
        tone.status = lost ? kStatusLost : (std::bernoulli_distribution(0.05)(rng) ? kStatusBitError : kStatusReceived);
        tone.pk_rssi = rssi + static_cast<int>(std::lround(noise(rng)));
        tone.pk_rtt_ticks = std::llround(ticks_exact + 0.7 * noise(rng));
        // The reported offset is the one the radio measured: close to, not exactly, the true one.
        tone.dc_offset = quantize(side.dc + std::complex<double>(2.0 * noise(rng), 2.0 * noise(rng)));
        for (int p = 0; p < paths; ++p) {
            // The path phase enters on one side only, so the product holds it once. It is the same
            // for every tone and shifts the phase line without changing its slope.
            double phase = initiator ? one_way_phase + lo_phase + path_phase[p] : one_way_phase - lo_phase;
            // A fresh phase for each path and side leaves no trace of the distance in a lost tone.
            if (lost) phase = uniform(rng, -std::numbers::pi, std::numbers::pi);
            const auto signal = std::polar(side.amplitude, phase);
            const std::complex<double> n(0.02 * side.amplitude * noise(rng), 0.02 * side.amplitude * noise(rng));
            tone.paths.push_back(quantize(signal + side.dc + n));
        }
        return tone;
    };
    for (int k = 0; k < kHadmToneCount; ++k) {
        const int freq = hadm_tone_frequency_mhz(k);
        // The product of both sides doubles this phase. At 5 m, two tones 1 MHz apart then differ
        // by 4*pi*1e6*5/3e8, about 0.21 radians.
        const double one_way_phase = -2.0 * std::numbers::pi * freq * 1e6 * distance_m / kSpeedOfLight;
        // Appending in order of k makes the position in each vector the sample index.
        procedure.initiator.push_back(make_tone(initiator_side, k, freq, one_way_phase, true));
        procedure.reflector.push_back(make_tone(reflector_side, k, freq, one_way_phase, false));
    }
    return procedure;
}

// The array must have at least one antenna, or the remainder divides by zero.
int aoa_antenna_of_sample(int sample_index, const AoaArray& array) { return sample_index % array.antennas; }

double ble_channel_frequency_hz(std::int64_t channel) {
    double mhz = 0;
    // Data channels step by 2 MHz but skip 2426, which belongs to channel 38: channel 10 is 2424
    // MHz and channel 11 is 2428.
    if (channel >= 0 && channel <= 10) mhz = 2404.0 + 2.0 * static_cast<double>(channel);
    else if (channel >= 11 && channel <= 36) mhz = 2428.0 + 2.0 * static_cast<double>(channel - 11);
    else if (channel == 37) mhz = 2402.0;
    else if (channel == 38) mhz = 2426.0;
    else if (channel == 39) mhz = 2480.0;
    else throw std::out_of_range("channel " + std::to_string(channel) + " is not 0 to 39");
    return mhz * 1e6;
}

std::vector<IQ> simulate_aoa_samples(double angle_deg, int channel, int count, const AoaArray& array,
                                     std::mt19937_64& rng) {
    const double lambda = kSpeedOfLight / ble_channel_frequency_hz(channel);
    // With 0.06 m spacing and 30 degrees on channel 37, lambda is about 0.125 m and the step about
    // 1.51 radians.
    const double step = 2.0 * std::numbers::pi * array.spacing_m * std::sin(angle_deg * std::numbers::pi / 180.0) / lambda;
    const double amplitude = uniform(rng, 60.0, 110.0);
    const double start = uniform(rng, -std::numbers::pi, std::numbers::pi);
    const double cfo = uniform(rng, -0.05, 0.05);  // radians per sample
    std::normal_distribution<double> noise(0.0, 1.5);
    std::vector<IQ> samples;
    samples.reserve(count);
    for (int s = 0; s < count; ++s) {
        const int antenna = aoa_antenna_of_sample(s, array);
        // Samples one switching cycle apart share an antenna, so apart from noise and rounding
        // they differ only by cfo times the antenna count. That is what lets the offset be
        // separated from the angle.
        const auto z = std::polar(amplitude, start + cfo * s + step * antenna);
        samples.push_back(quantize(z + std::complex<double>(noise(rng), noise(rng))));
    }
    return samples;
}

int rssi_for_distance(double distance_m, std::mt19937_64& rng) {
    // Before noise this gives -45 at 1 m and -65 at 10 m. The 0.1 m floor keeps the logarithm
    // finite at zero distance and caps the level at -25.
    const double rssi = -45.0 - 20.0 * std::log10(std::max(distance_m, 0.1)) + std::normal_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lround(rssi));
}

}  // namespace webproxy::tools
