#pragma once
// The sample count that the AoA and CL AoA settings imply, against which each
// chunk's announced samplesLength is checked.

#include <string>

#include "processing/feature_settings.hpp"

namespace webproxy {

// The sample count the settings imply: 624 unless filtering is 0, else
// trunc((74 / slot_duration + 8) * sample_rate) in double arithmetic, step by
// step. The result is a whole number, possibly beyond 64 bits. JsonError for a
// slot duration of 0, a setting that is not a number, or a count that is not finite.
double calc_sample_count(const AoaSettings& settings);
// A sample count in decimal; a whole double of any size is written exactly.
std::string whole_number_text(double count);

}  // namespace webproxy
