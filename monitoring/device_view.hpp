#pragma once
// The devices as JSON: the `devices` member of the status document (their
// count and bounds), the document of every device's row (the most recently
// seen first), and the document of one device with the numbers behind its
// drawings. Numbers that are not finite are
// written as null; times are seconds since the epoch.

#include <chrono>
#include <optional>
#include <string_view>

#include "formats/json_value.hpp"
#include "monitoring/device_table.hpp"

namespace webproxy {

// Now on both clocks: the table's times are steady, the page shows wall times.
struct DeviceNow {
    DeviceClock::time_point steady = DeviceClock::now();
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

// The `devices` member of the status document, the same size however many
// devices are kept: {"active", "limit", "window_s", "left_out",
// "missed_events", "history_step_s"}.
Value devices_summary(const DeviceTable& table, const DeviceNow& now, std::uint64_t missed_events);

// The summary with every device's row: {..., "list": [row, ...]}.
Value devices_document(const DeviceTable& table, const DeviceNow& now, std::uint64_t missed_events);

// One device's row and its latest drawings ("aoa", "cl_aoa", "hadm",
// "hadm_procedures"); nothing for an identifier that is not kept.
std::optional<Value> device_document(const DeviceTable& table, std::string_view identifier, const DeviceNow& now);

// The phase of each element of a complex series, unwrapped: each value
// differs from the previous finite one by less than pi in magnitude. NaN
// stays NaN and is passed over.
std::vector<double> unwrapped_phase(const std::vector<double>& phase);

}  // namespace webproxy
