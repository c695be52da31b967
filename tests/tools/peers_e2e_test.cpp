// The whole road with the bundled peers: backend_simulator -> webproxy ->
// engine_standin -> webproxy -> frontend_monitor, for fixed seeds. Every
// measurement must become exactly one analysis packet, every answer must
// reach the front end, every relayed message must arrive, and the engine's
// estimates must match the simulator's truth. Malformed raw results in the
// stream must change none of that.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "formats/json_reader.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy::tools::test {
namespace {

using webproxy::test::ProxyPorts;
using webproxy::test::ProxyProcess;
using webproxy::test::start_tool;
using webproxy::test::TempDir;
using namespace std::chrono_literals;

// Tolerances against the truth. The phase slope resolves centimetres; the
// round-trip mean is quantised to 3.125 m ticks and only dithered; angles
// come from 624 samples. The devices move between truth and answer by far
// less than any of these.
constexpr double kPhaseDistanceTolerance_m = 0.1;
constexpr double kRttDistanceTolerance_m = 1.5;
constexpr double kAngleTolerance_deg = 0.5;

Value read_json_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return parse_json(text.str());
}

struct PeerRun {
    std::uint64_t seed;
    int tone_config;
    const char* malformed_rate;
    // The proxy reads the configuration file that the package ships, which
    // fits the simulator's default scene, instead of the one it writes.
    bool shipped_example = false;
};

class PeersThroughProxy : public ::testing::TestWithParam<PeerRun> {};

TEST_P(PeersThroughProxy, EveryMeasurementAnsweredWithinTolerance) {
    const PeerRun run = GetParam();
    TempDir dir;
    const ProxyPorts ports = ProxyPorts::pick();
    const auto written_config = dir / "webproxy.json";
    const auto config = run.shipped_example ? std::filesystem::path(WEBPROXY_SOURCE_DIR) / "packaging/example.json"
                                            : written_config;

    auto engine = start_tool("engine_standin", {"--port", std::to_string(ports.raw_calc_port_out), "--answer-port",
                                                std::to_string(ports.raw_calc_port_in), "--summary-json",
                                                (dir / "engine.json").string()});
    ASSERT_TRUE(engine->wait_for_line("listening on")) << engine->transcript();
    auto simulator = start_tool(
        "backend_simulator",
        {"--port", std::to_string(ports.webproxy_port_bk), "--rate", "120", "--rounds", "15", "--seed",
         std::to_string(run.seed), "--devices", "3", "--tone-config", std::to_string(run.tone_config),
         "--malformed-rate", run.malformed_rate, "--write-config", written_config.string(), "--save-raw", "no",
         "--summary-json", (dir / "simulator.json").string()});
    ASSERT_TRUE(simulator->wait_for_line("listening on")) << simulator->transcript();
    ProxyProcess proxy(webproxy::test::proxy_arguments(ports, config, dir / "lock"));
    auto monitor = start_tool("frontend_monitor", {"--port", std::to_string(ports.webproxy_port_frnt), "--until-done",
                                                   "--grace", "10", "--timeout", "60", "--plain", "--summary-json",
                                                   (dir / "monitor.json").string()});

    ASSERT_TRUE(monitor->wait_exit(70s)) << monitor->transcript() << proxy.transcript();
    ASSERT_TRUE(simulator->wait_exit(10s)) << simulator->transcript();
    engine->send_signal(SIGTERM);
    ASSERT_TRUE(engine->wait_exit(5s)) << engine->transcript();
    EXPECT_TRUE(proxy.running()) << proxy.transcript();

    const Value sim = read_json_file(dir / "simulator.json");
    const Value eng = read_json_file(dir / "engine.json");
    const Value mon = read_json_file(dir / "monitor.json");
    const auto context = proxy.transcript() + engine->transcript() + monitor->transcript();

    const std::int64_t aoa = sim["aoa_measurements"].as_int64(), cl_aoa = sim["cl_aoa_measurements"].as_int64(),
                       hadm = sim["hadm_procedures"].as_int64();
    EXPECT_EQ(aoa, 45);
    EXPECT_EQ(hadm, 45);
    // One packet per measurement, of the right kind.
    EXPECT_EQ(eng["by_feature"].as_object().find("aoa") ? eng["by_feature"]["aoa"].as_int64() : 0, aoa) << context;
    EXPECT_EQ(eng["by_feature"].as_object().find("cl_aoa") ? eng["by_feature"]["cl_aoa"].as_int64() : 0, cl_aoa) << context;
    EXPECT_EQ(eng["by_feature"].as_object().find("hadm") ? eng["by_feature"]["hadm"].as_int64() : 0, hadm) << context;
    EXPECT_EQ(eng["packets"].as_int64(), aoa + cl_aoa + hadm) << context;
    EXPECT_EQ(eng["errors"].as_int64(), 0) << context;

    // Every answer and every relayed message at the front end; no raw result.
    EXPECT_EQ(mon["ended"].as_string(), "done") << context;
    EXPECT_EQ(mon["answers"]["aoa"].as_int64(), aoa);
    EXPECT_EQ(mon["answers"]["cl_aoa"].as_int64(), cl_aoa);
    EXPECT_EQ(mon["answers"]["hadm"].as_int64(), hadm);
    EXPECT_EQ(mon["answer_errors"].as_int64(), 0);
    EXPECT_EQ(mon["unmatched_answers"].as_int64(), 0);
    EXPECT_EQ(mon["raw_seen"].as_int64(), 0);
    EXPECT_EQ(mon["relayed_before_summary"].as_int64(), sim["non_raw"].as_int64());

    const auto& errors = mon["errors"];
    EXPECT_EQ(errors["hadm_distance_m"]["count"].as_int64(), hadm);
    EXPECT_LT(errors["hadm_distance_m"]["max_abs"].as_double(), kPhaseDistanceTolerance_m);
    EXPECT_LT(errors["rtt_distance_m"]["max_abs"].as_double(), kRttDistanceTolerance_m);
    EXPECT_EQ(errors["aoa_angle_deg"]["count"].as_int64(), aoa);
    EXPECT_LT(errors["aoa_angle_deg"]["max_abs"].as_double(), kAngleTolerance_deg);
    EXPECT_LT(errors["cl_aoa_angle_deg"]["max_abs"].as_double(), kAngleTolerance_deg);

    // The proxy saw each malformed raw result for what it is, and nothing else went wrong.
    const auto& malformed = sim["malformed_by_kind"];
    EXPECT_EQ(static_cast<std::int64_t>(proxy.count_lines("Rrror parsing msg")), malformed["bad_json"].as_int64());
    EXPECT_EQ(static_cast<std::int64_t>(proxy.count_lines("was dropped because")),
              malformed["wrong_sample_count"].as_int64());
    EXPECT_EQ(proxy.count_lines("Couldn't get subset"), 0u);
    if (std::string_view(run.malformed_rate) != "0") {
        EXPECT_GT(sim["malformed"].as_int64(), 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeersThroughProxy,
                         ::testing::Values(PeerRun{2024, 0, "0", true}, PeerRun{7, 7, "0"}, PeerRun{99, 3, "0.15"}),
                         [](const auto& info) {
                             return "seed" + std::to_string(info.param.seed) + "_config" +
                                    std::to_string(info.param.tone_config) +
                                    (std::string_view(info.param.malformed_rate) == "0" ? "" : "_malformed") +
                                    (info.param.shipped_example ? "_shipped_example" : "");
                         });

}  // namespace
}  // namespace webproxy::tools::test
