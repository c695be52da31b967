#pragma once
// The back-end simulator's command line: what to send (a scene or a replay
// file), how fast, for how long, and where its side files go.

#include <cstdint>
#include <optional>
#include <string>

#include "tools/common/scene.hpp"
#include "tools/common/traffic.hpp"

namespace webproxy::tools {

extern const char* const kSimulatorUsage;

// A proxy configuration file that matches the scene (--write-config).
struct ProxyConfigurationRequest {
    std::string path;
    bool save_raw = true;
};

struct SimulatorSettings {
    unsigned short port = 0;
    double rate = 20.0;  // measurements per second (replay: messages per second); 0: full speed
    double duration_s = 10.0;
    std::uint64_t rounds = 0;  // 0: no limit
    Scene scene;
    TrafficOptions traffic;
    std::string replay_file;
    std::string record_file;
    std::string summary_json;
    bool plain_twins = false;
    int sessions = 1;
    std::optional<ProxyConfigurationRequest> proxy_configuration;
};

// UsageError for options that are unknown, malformed or out of range, and
// for a scene file that cannot be read. Reads files but writes none.
SimulatorSettings read_simulator_settings(int argc, char** argv);

// Writes the configuration that the settings ask for, if any (UsageError
// when the file cannot be written).
void write_proxy_configuration(const SimulatorSettings& settings);

}  // namespace webproxy::tools
