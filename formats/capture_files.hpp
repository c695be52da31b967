#pragma once
// Capture folder, capture file names and the atomic publishing of capture
// files.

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

// Removes the hidden partial files (".capture-<pid>-<n>.part") that
// processes no longer running left in dir, for instance a proxy killed while
// it wrote; those of running processes stay. Returns how many were removed.
// Never throws: what cannot be read or removed stays.
std::size_t remove_stale_partial_files(const std::filesystem::path& dir);

}  // namespace webproxy
