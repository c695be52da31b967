#pragma once
// What the engine stand-in computes from an analysis packet: an HADM
// distance from the phase slope of the DC-corrected I/Q across frequency, and
// an AoA angle from the phase step between the array's antennas. Both invert
// the model of radio_model.hpp.

#include <complex>
#include <string_view>
#include <vector>

#include "formats/json_value.hpp"
#include "tools/common/radio_model.hpp"

namespace webproxy::tools {

struct HadmEstimate {
    double distance_m = 0;
    int tones = 0;
    int paths = 0;
};

// The distance from the Vennic I/Q text of an HADM packet: a header
// ",i_i_0,i_q_0,r_i_0,r_q_0,..." then one line per tone, its sample index
// first. The tone frequencies are not in the text: each comes from the tone
// plan by the row's sample index. The rows must be in ascending frequency,
// as the proxy promises; otherwise, or for a text of any other shape, it
// raises std::runtime_error. Per antenna path, the product of initiator and
// reflector I/Q keeps the two-way phase -4*pi*f*d/c; a coarse slope from
// neighbouring 1 MHz tones unwraps the phases, and a least-squares line
// through them gives d. The paths' distances are averaged.
HadmEstimate estimate_hadm_distance(std::string_view vennic_text);

// The samples of an AoA or CL AoA packet in measurement order, put together
// from acc_data's offset_vs_samples up to acc_data's samplesLength.
// std::runtime_error when a sample is missing.
std::vector<std::complex<double>> aoa_packet_samples(const Value& packet);

// The angle in degrees from samples switched over the array in turn: the
// carrier offset comes from samples one switching cycle apart on the same
// antenna and is removed; the mean phase step between neighbouring antennas
// then gives sin(angle) = step * lambda / (2*pi*spacing).
double estimate_aoa_angle_deg(const std::vector<std::complex<double>>& samples, double carrier_hz,
                              const AoaArray& array);

}  // namespace webproxy::tools
