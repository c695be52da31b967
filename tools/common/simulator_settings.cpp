/*
 * Turns the command line into one SimulatorSettings value and, in a separate step, writes the
 * proxy configuration that value may ask for. The scene comes either from a file or from the
 * device options, and the scene time between rounds is worked out from that scene and the rate, so
 * the scene has to be read first.
 */
#include "tools/common/simulator_settings.hpp"

#include <fstream>
#include <sstream>

#include "tools/common/cli.hpp"

namespace webproxy::tools {

const char* const kSimulatorUsage =
    "usage: backend_simulator [--port N] [--rate MEASUREMENTS_PER_S] [--duration S] [--rounds N] [--seed N]\n"
    "         [--scene FILE | --devices N --features aoa,cl_aoa,hadm --tone-config ID]\n"
    "         [--malformed-rate R] [--replay FILE] [--record FILE] [--write-config FILE [--save-raw yes|no]]\n"
    "         [--plain-twins] [--sessions N] [--summary-json FILE]\n"
    "  --rate 0 sends at full speed; --duration 0 runs until --rounds or Ctrl+C.\n"
    "  --plain-twins repeats the run's raw results renamed (RESULT_TWN) as relayed messages of the same sizes.\n"
    "  --replay plays a file of messages, one per line (as --record writes them), or a capture file of the\n"
    "  proxy (AoA, CL AoA or HADM .csv), at --rate messages per second.";

namespace {

// A scene file takes precedence: with --scene the function returns before it looks at --devices,
// --features or --tone-config.
Scene read_scene(const Options& o) {
    if (o.has("scene")) {
        const std::string path = o.text("scene", "");
        std::ifstream in(path, std::ios::binary);
        if (!in) throw UsageError("cannot read scene file " + path);
        std::stringstream text;
        text << in.rdbuf();
        return parse_scene(text.str());
    }
    Scene scene = default_scene(static_cast<int>(o.integer("devices", 3)), split_list(o.text("features", "aoa,cl_aoa,hadm")),
                                static_cast<int>(o.integer("tone-config", 0)));
    // With no device a round would hold no measurements, its interval would come out as 0, and the
    // generator would have no device to pick for a malformed result.
    if (scene.devices.empty()) throw UsageError("--devices must be at least 1");
    return scene;
}

}  // namespace

SimulatorSettings read_simulator_settings(int argc, char** argv) {
    const Options o(argc, argv, kSimulatorUsage, {"plain-twins"},
                    {"port", "rate", "duration", "rounds", "seed", "scene", "devices", "features", "tone-config",
                     "malformed-rate", "replay", "record", "write-config", "save-raw", "sessions", "summary-json"});
    SimulatorSettings s;
    s.port = o.port("port", 0, true);
    s.rate = o.real("rate", 20.0);
    s.duration_s = o.real("duration", 10.0);
    s.rounds = static_cast<std::uint64_t>(o.integer("rounds", 0));
    s.sessions = static_cast<int>(o.integer("sessions", 1));
    if (s.rate < 0 || s.duration_s < 0 || s.sessions < 1) throw UsageError("--rate, --duration and --sessions must not be negative");
    s.traffic.seed = static_cast<std::uint64_t>(o.integer("seed", 1));
    s.traffic.malformed_rate = o.real("malformed-rate", 0.0);
    if (s.traffic.malformed_rate < 0 || s.traffic.malformed_rate > 1) throw UsageError("--malformed-rate must be 0 to 1");
    s.scene = read_scene(o);
    // Scene time moves as at the chosen rate; at full speed as at 100 measurements per second.
    const int per_round = TrafficGenerator(s.scene, s.traffic).measurements_per_round();
    // The generator above is a throwaway that only counts measurements. With 9 per round (3
    // devices, all three features) the interval is 9 / 20 = 0.45 s at rate 20, and 9 / 100 = 0.09
    // s at rate 0, where dividing by the rate itself is impossible.
    s.traffic.round_interval_s = per_round / (s.rate > 0 ? s.rate : 100.0);
    s.replay_file = o.text("replay", "");
    s.record_file = o.text("record", "");
    s.summary_json = o.text("summary-json", "");
    s.plain_twins = o.has("plain-twins");
    // Without --write-config the request stays empty and --save-raw has no effect. Any value of
    // --save-raw other than "yes" counts as no.
    if (o.has("write-config"))
        s.proxy_configuration = ProxyConfigurationRequest{o.text("write-config", ""), o.text("save-raw", "yes") == "yes"};
    return s;
}

void write_proxy_configuration(const SimulatorSettings& settings) {
    if (!settings.proxy_configuration) return;
    const auto& request = *settings.proxy_configuration;
    std::ofstream out(request.path, std::ios::binary | std::ios::trunc);
    out << proxy_configuration_text(settings.scene, request.save_raw);
    // A failed open leaves the stream in its failed state and turns the output above into a no-op,
    // so this one test reports it too.
    if (!out) throw UsageError("cannot write " + request.path);
}

}  // namespace webproxy::tools
