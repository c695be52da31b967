#pragma once
// The capture folder, the full paths of capture files and the atomic
// publishing of capture files (the names themselves: formats/capture_names).

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "formats/capture_names.hpp"
#include "formats/json_value.hpp"

namespace webproxy {

// Where "raw_data" lives: beside the running executable in the proxy; tests
// give a folder of their own.
struct CaptureFolder {
    std::filesystem::path base_dir;

    static CaptureFolder beside_executable();
    std::filesystem::path path() const { return base_dir / "raw_data"; }
};

// The capture folder, made with its missing parents when absent.
std::filesystem::path get_logging_file_path(const CaptureFolder& folder);

// Full path of a capture file named at now (capture_file_name); makes the
// folder, not the file.
std::filesystem::path get_csv_file_name_for(const CaptureFolder& folder, const Value& identifier,
                                            const Value& num_of_samples, std::string_view feature = "hadm",
                                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes content as a whole new file at name, never replacing an existing
// capture: a taken name gets "_1", "_2", ... before ".csv". Returns the path
// written; throws std::runtime_error on failure.
std::filesystem::path write_capture_file(const std::filesystem::path& name, std::string_view content);

// The hidden file (".capture-<pid>-<n>.part") in which a capture is written
// before it is published under its name. Until then it counts among this
// process's own partial files (remove_own_partial_files); one that is not
// published is removed when this object goes.
class PartialFile {
public:
    // Creates the file in dir; throws std::runtime_error on failure.
    explicit PartialFile(const std::filesystem::path& dir);
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    const std::filesystem::path& path() const { return path_; }
    void write(std::string_view content);
    // Puts the file's data on the disk, then gives it name, or the first of
    // name_1, name_2, ... that is free: never replacing a file. Returns the
    // name given.
    std::filesystem::path publish(const std::filesystem::path& name);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool published_ = false;
};

// Removes the hidden partial files (".capture-<pid>-<n>.part") that
// processes no longer running left in dir, for instance a proxy killed while
// it wrote; those of running processes stay. Returns how many were removed.
// Never throws: what cannot be read or removed stays.
std::size_t remove_stale_partial_files(const std::filesystem::path& dir);

// Removes the hidden partial files of the captures that this process is
// writing now, wherever they are, and keeps new ones from being made while
// the returned lock is held: for a process about to end, which must leave no
// partial file behind. A capture whose partial file is removed is not
// published (write_capture_file fails).
[[nodiscard]] std::unique_lock<std::mutex> remove_own_partial_files();

}  // namespace webproxy
