#pragma once
// The dashboard's files (page, style, script, and the chart library), built
// into the binary so that the page works with no network.

#include <optional>
#include <string_view>

namespace webproxy {

struct MonitorAsset {
    std::string_view content_type;
    std::string_view body;
};

// The file served at path ("/", "/dashboard.js", ...), if there is one.
std::optional<MonitorAsset> find_monitor_asset(std::string_view path);

}  // namespace webproxy
