#pragma once
// The router targets' folder: one of the process's own under the system's
// temporary folder, removed at exit, holding the configuration file that
// the router reads (and anything the target puts beside it, captures say).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace webproxy::fuzz {

class ScratchFolder {
public:
    // name: the target's, which with the process's id names the folder.
    explicit ScratchFolder(std::string_view name)
        : dir_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))),
          configuration_(dir_ / "configuration.json") {
        std::filesystem::create_directories(dir_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& configuration() const { return configuration_; }

    void write_configuration(std::string_view text) const {
        std::ofstream(configuration_, std::ios::binary | std::ios::trunc)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path configuration_;
};

}  // namespace webproxy::fuzz
