#pragma once
// The file in which a peer leaves its final counts (--summary-json), for the
// tests and benchmarks that drive it.

#include <string>
#include <string_view>

namespace webproxy::tools {

// Writes the JSON text to path, replacing any earlier file. A file that
// cannot be written is reported on standard error, one line naming the
// peer and the file (false); the peer then ends as it would have.
bool write_summary_file(const std::string& path, std::string_view json_text, std::string_view peer);

}  // namespace webproxy::tools
