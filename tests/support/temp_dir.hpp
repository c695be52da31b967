#pragma once
// A fresh directory under the system's temporary folder, removed with all its
// contents on destruction.

#include <filesystem>
#include <string_view>

namespace webproxy::test {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

    // Writes content as the file at path() / name and returns its path.
    std::filesystem::path write_file(const std::filesystem::path& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

}  // namespace webproxy::test
