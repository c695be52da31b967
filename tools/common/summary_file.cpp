/*
 * Success is judged after close(), because buffered text may reach the disk only then and a
 * failure there must count too.
 */
#include "tools/common/summary_file.hpp"

#include <fstream>

#include "core/console.hpp"

namespace webproxy::tools {

bool write_summary_file(const std::string& path, std::string_view json_text, std::string_view peer) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json_text;
    out.close();
    if (out) return true;
    print_error_line(std::string(peer) + ": cannot write the summary file " + path);
    return false;
}

}  // namespace webproxy::tools
