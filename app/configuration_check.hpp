#pragma once
// Checking a configuration file before the proxy uses it: each feature's
// settings loaded from it exactly as an enable acknowledgement would load
// them, and told in plain lines. Nothing is started.

#include <string>
#include <vector>

namespace webproxy {

struct ConfigurationCheck {
    // One line per feature (what it would load, or why not), then a verdict.
    std::vector<std::string> lines;
    // Every feature loads, and what it loads is usable: an AoA or CL AoA
    // sample count can be worked out, the HADM tone antenna configuration
    // id is known.
    bool good = false;
};

ConfigurationCheck check_configuration(const std::string& path);

}  // namespace webproxy
