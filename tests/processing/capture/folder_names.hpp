#pragma once
// The names in a capture folder, in order.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace webproxy::test {

// Sorted; none when the folder cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace webproxy::test
