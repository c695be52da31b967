#pragma once
// What the proxy makes of one simulated HADM procedure, done the plain way
// for the tests: tones from sample index 1 on whose statuses qualify on both
// sides, the first 75 distinct frequencies in table order, sorted by
// frequency, each side's mean DC offset over them removed, written as the
// Vennic I/Q text with the sample indexes as row labels. Faults can be
// switched on to show that the estimator notices them.

#include <algorithm>
#include <string>
#include <vector>

#include "formats/number_text.hpp"
#include "tools/common/radio_model.hpp"

namespace webproxy::tools::test {

struct VennicFaults {
    bool keep_table_order = false;  // skip the sort by frequency
    bool skip_dc_correction = false;
};

struct VennicResult {
    std::string text;
    double rtt_mean_m = 0;
    std::vector<int> labels;  // in the order written
};

inline bool qualifies(const std::string& status) { return status == kStatusReceived || status == kStatusBitError; }

inline VennicResult reference_vennic(const HadmProcedure& p, VennicFaults faults = {}) {
    std::vector<int> rows;
    for (int k = 1; k < static_cast<int>(p.initiator.size()) && rows.size() < 75; ++k)
        if (qualifies(p.initiator[k].status) && qualifies(p.reflector[k].status) &&
            p.initiator[k].freq_mhz == p.reflector[k].freq_mhz)
            rows.push_back(k);
    if (!faults.keep_table_order)
        std::ranges::sort(rows, [&](int a, int b) { return p.initiator[a].freq_mhz < p.initiator[b].freq_mhz; });

    double dc[4] = {0, 0, 0, 0}, rtt = 0;
    for (int k : rows) {
        dc[0] += p.initiator[k].dc_offset.i;
        dc[1] += p.initiator[k].dc_offset.q;
        dc[2] += p.reflector[k].dc_offset.i;
        dc[3] += p.reflector[k].dc_offset.q;
        rtt += static_cast<double>(p.initiator[k].pk_rtt_ticks) * kRttTickSeconds / 2 * kSpeedOfLight;
    }
    const double n = static_cast<double>(rows.size());
    for (double& d : dc) d = faults.skip_dc_correction ? 0.0 : d / n;

    VennicResult result;
    result.rtt_mean_m = rtt / n;
    result.labels = rows;
    const std::size_t paths = p.initiator.front().paths.size();
    for (std::size_t q = 0; q < paths; ++q)
        for (const char* prefix : {",i_i_", ",i_q_", ",r_i_", ",r_q_"}) result.text += prefix + std::to_string(q);
    result.text += '\n';
    for (int k : rows) {
        result.text += std::to_string(k);
        for (std::size_t q = 0; q < paths; ++q) {
            const IQ a = p.initiator[k].paths[q], b = p.reflector[k].paths[q];
            for (double v : {a.i - dc[0], a.q - dc[1], b.i - dc[2], b.q - dc[3]}) {
                result.text += ',';
                append_number_text(result.text, v);
            }
        }
        result.text += '\n';
    }
    return result;
}

}  // namespace webproxy::tools::test
