#pragma once
// Capture folder, capture file names and the writing of capture files.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

// Where "raw_data" lives: beside the running executable in the proxy; tests
// give a folder of their own.
struct CaptureFolder {
    std::filesystem::path base_dir;

    static CaptureFolder beside_executable();
    std::filesystem::path path() const { return base_dir / "raw_data"; }
};

// 14 digits: MMDDYYYYhhmmss in local time.
std::string get_date_time(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The capture folder, made with its missing parents when absent.
std::filesystem::path get_logging_file_path(const CaptureFolder& folder);

// Full path of a capture file; makes the folder, not the file.
std::filesystem::path get_csv_file_name_for(const CaptureFolder& folder, const Value& identifier,
                                            const Value& num_of_samples, std::string_view feature = "hadm",
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes content as a whole new file at name, never replacing an existing
// capture: a taken name gets "_1", "_2", ... before ".csv". Returns the path
// written; throws std::runtime_error on failure.
std::filesystem::path write_capture_file(const std::filesystem::path& name, std::string_view content);

// The header line of the AoA capture file, with its CR LF.
inline constexpr std::string_view kAoaCaptureHeader =
    "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering\r\n";

// The whole AoA capture file of an AoA or CL AoA analysis packet: the header
// and one CR LF line per sample, chunk offsets 0, 32, ... in ascending order.
// JsonError when the packet lacks what a line needs (a chunk, a sample's i or
// q, a per-chunk element).
std::string aoa_capture_text(const Value& packet);

// The AoA capture file of an AoA or CL AoA analysis packet, written on a
// capture writer thread. A packet whose lines cannot be made leaves a file
// holding only the header line. Never throws: a failure, or a file cut
// short, is reported as one line on stderr naming the file and the reason.
// Returns whether a file was written.
bool save_sample_to_csv(const std::filesystem::path& csv_file_name, const Value& packet);

}  // namespace webproxy
