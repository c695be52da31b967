/*
 * Derives the sample count from the settings and writes such counts as plain decimal text.
 */
#include "processing/aoa_sample_count.hpp"

#include <charconv>
#include <cmath>

namespace webproxy {

std::string whole_number_text(double count) {
    char buf[400];
    // Adding 0.0 turns a negative zero, which trunc can return, into plain zero, so "-0" is not
    // written.
    auto end = std::to_chars(buf, buf + sizeof buf, count + 0.0, std::chars_format::fixed, 0).ptr;
    return std::string(buf, end);
}

double calc_sample_count(const AoaSettings& settings) {
    if (!numeric_equal(settings.filtering, Value(0))) return 624;
    const double slot_duration = settings.slot_duration.as_double();
    const double sample_rate = settings.sample_rate.as_double();
    if (slot_duration == 0) throw JsonError("slot duration of 0 with filtering 0");
    // Slot duration 2 and sample rate 4 give 37, then 45, then 180.
    const double quotient = 74 / slot_duration;
    const double sum = quotient + 8;
    const double product = sum * sample_rate;
    if (!std::isfinite(product)) throw JsonError("expected sample count is not a finite number");
    return std::trunc(product);
}

}  // namespace webproxy
