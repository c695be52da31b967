#pragma once
// The radio physics that the bundled peers agree on: the HADM tone plan and
// two-way tone phases, the AoA antenna array and its switching pattern, and
// round-trip ticks. The back-end simulator makes I/Q values from a known
// geometry with it, and the engine stand-in inverts the same model, so an
// estimate that misses the truth points at the data path in between.

#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace webproxy::tools {

// The proxy's ranging constants: metres per second and seconds per round-trip tick.
inline constexpr double kSpeedOfLight = 300000000.0;
inline constexpr double kRttTickSeconds = 2.0833333333333335e-08;

// HADM tone plan. A procedure has kHadmToneCount tones, one per MHz from
// 2402 MHz up. The back end hops: the tone at sample index k sits at
// 2402 + (k * kHadmHopStep mod kHadmToneCount) MHz, so table order and
// frequency order differ. The analysis packet carries the sample index of
// each row but not its frequency; the engine recovers it from this plan.
inline constexpr int kHadmToneCount = 80;
inline constexpr int kHadmFirstToneMhz = 2402;
inline constexpr int kHadmHopStep = 37;  // coprime with kHadmToneCount: a permutation
int hadm_tone_frequency_mhz(std::int64_t sample_index);  // std::out_of_range outside the plan

// Tone antenna configuration ids 0 to 7: antennas per side, and antenna paths.
struct AntennaCounts {
    int initiator = 1;
    int reflector = 1;
};
AntennaCounts hadm_antenna_counts(int config_id);  // std::out_of_range for other ids
int hadm_antenna_paths(int config_id);

// Reception status texts: the two that the analysis accepts, and the one the
// simulator gives to a lost tone.
inline constexpr const char* kStatusReceived = "PACKET_CORRECTLY_RECEIVED";
inline constexpr const char* kStatusBitError = "ONE_OR_MORE_BIT_ERROR";
inline constexpr const char* kStatusLost = "PACKET_LOST";

struct IQ {
    int i = 0;
    int q = 0;
    bool operator==(const IQ&) const = default;
};

// One side's view of one tone.
struct HadmTone {
    int freq_mhz = 0;
    std::string status;
    int pk_rssi = 0;
    std::int64_t pk_rtt_ticks = 0;
    IQ dc_offset;
    std::vector<IQ> paths;  // one per antenna path
};

// Both sides of one procedure, each indexed by sample index.
struct HadmProcedure {
    std::vector<HadmTone> initiator;
    std::vector<HadmTone> reflector;
    std::vector<int> lost_tones;  // sample indexes whose status makes them unusable
};

// Tones of a device at distance_m. Each side sees half of the two-way phase
// -4*pi*f*d/c plus a local-oscillator phase that cancels in the product of
// both sides; each antenna path adds a fixed phase of its own. Every side has
// a DC offset larger than the signal (so uncorrected values never circle the
// origin), integer I/Q with noise, up to three lost tones with random phase,
// and round-trip ticks round(2*d/c / tick + dither).
HadmProcedure simulate_hadm_procedure(double distance_m, int config_id, std::mt19937_64& rng);

// Round-trip ticks of a distance with no dither.
std::int64_t rtt_ticks_for_distance(double distance_m);

// AoA antenna array: a uniform linear array of `antennas` elements spaced
// `spacing_m` apart. Antennas are switched sample by sample in turn: sample s
// is taken on antenna s mod antennas. The phase step between neighbouring
// antennas is 2*pi*spacing*sin(angle)/lambda. The spacing stays below half a
// wavelength on every channel, so angles are unambiguous.
struct AoaArray {
    int antennas = 4;
    double spacing_m = 0.06;
};
int aoa_antenna_of_sample(int sample_index, const AoaArray& array);

// Frequency of a Bluetooth LE channel index 0 to 39, in Hz (37, 38 and 39
// are the advertising channels). std::out_of_range otherwise.
double ble_channel_frequency_hz(std::int64_t channel);

// `count` integer I/Q samples of a constant tone arriving from angle_deg,
// switched over the array, with a carrier frequency offset that turns the
// phase a little every sample, and noise.
std::vector<IQ> simulate_aoa_samples(double angle_deg, int channel, int count, const AoaArray& array,
                                     std::mt19937_64& rng);

// RSSI in dBm that the simulator reports for a device at distance_m.
int rssi_for_distance(double distance_m, std::mt19937_64& rng);

}  // namespace webproxy::tools
