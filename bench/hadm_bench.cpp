// HADM procedures per second, and where the time goes: reading the four
// messages of a procedure, writing them into the tone table, and the
// analysis of the complete table. A procedure: 80 tones, tone antenna
// configuration 7 (4 antenna paths), two messages of 40 tones per role, as
// the back-end simulator sends them.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/device_drain.hpp"
#include "formats/hadm_run_reader.hpp"
#include "formats/json_reader.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/hadm_analysis.hpp"
#include "processing/hadm_branch.hpp"
#include "processing/hadm_table.hpp"
#include "processing/router.hpp"
#include "tools/common/backend_messages.hpp"

namespace webproxy {
namespace {

constexpr int kConfigId = 7;  // 4 antenna paths
constexpr int kTonesPerMessage = 40;
constexpr const char* kIdentifier = "01:AB:23:CD:45:EF";

// The four messages of one procedure of a device 12.5 m away, as the
// simulator builds and sends them (the two roles alternating).
const std::vector<std::string>& procedure_texts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 rng(11);
        const auto procedure = tools::simulate_hadm_procedure(12.5, kConfigId, rng);
        return tools::hadm_procedure_texts(kIdentifier, 1, kConfigId, procedure, kTonesPerMessage, false);
    }();
    return texts;
}

const std::vector<Value>& procedure_values() {
    static const std::vector<Value> values = [] {
        std::vector<Value> v;
        for (const auto& text : procedure_texts()) v.push_back(parse_json(text));
        return v;
    }();
    return values;
}

const HadmSettings settings{Value(kConfigId), Value("vennic"), false};

Outputs counting_outputs(std::int64_t& packets) {
    return Outputs{[](std::string) {}, [&packets](std::string) { ++packets; }, [](std::string) {}};
}

void set_procedure_counters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());  // items: procedures
    std::size_t bytes = 0;
    for (const auto& text : procedure_texts()) bytes += text.size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Reading the four messages of one procedure into values.
void BM_HadmParseProcedure(benchmark::State& state) {
    JsonReadScratch scratch;  // as the router keeps its own
    for (auto _ : state)
        for (const auto& text : procedure_texts()) benchmark::DoNotOptimize(parse_json(text, scratch));
    set_procedure_counters(state);
}
BENCHMARK(BM_HadmParseProcedure);

// The same four messages read as the router's fast path reads them, into
// typed runs.
void BM_HadmReadProcedure(benchmark::State& state) {
    JsonReadScratch scratch;
    for (auto _ : state)
        for (const auto& text : procedure_texts()) {
            std::optional<HadmRun> run = read_hadm_run(text, scratch);
            if (!run) state.SkipWithError("a run was declined");
            benchmark::DoNotOptimize(run);
        }
    set_procedure_counters(state);
}
BENCHMARK(BM_HadmReadProcedure);

// Writing the four parsed messages into a new tone table (no analysis).
void BM_HadmFillTable(benchmark::State& state) {
    for (auto _ : state) {
        HadmState hadm;
        for (const Value& message : procedure_values()) write_hadm_raw_result(hadm, settings.tone_antenna_config_id, message);
        benchmark::DoNotOptimize(hadm);
    }
    set_procedure_counters(state);
}
BENCHMARK(BM_HadmFillTable);

// The analysis of the complete table alone: subset, distances, means, Vennic
// I/Q text, packet text.
void BM_HadmAnalysis(benchmark::State& state) {
    HadmState hadm;
    HadmWriteResult written;
    for (const Value& message : procedure_values())
        written = write_hadm_raw_result(hadm, settings.tone_antenna_config_id, message);
    const Table& table = *hadm.HADM_RAW_DATA;
    std::int64_t packets = 0;
    const Outputs outputs = counting_outputs(packets);
    CaptureWriters writers;
    Captures captures{CaptureFolder{std::filesystem::temp_directory_path()}, writers};
    for (auto _ : state)
        analyse_hadm_table(table, settings, Value(kIdentifier), *written.connHandle, *written.samplesLength,
                           outputs, captures);
    if (packets != state.iterations()) state.SkipWithError("the analysis queued no packet");
    set_procedure_counters(state);
}
BENCHMARK(BM_HadmAnalysis);

// The devices page's handover of one analysis (the compact copy of its 75
// tones), on the back-end thread; what the monitoring thread does with the
// events (taken every 256 analyses) is not counted.
void BM_HadmDeviceHandover(benchmark::State& state) {
    // 75 tones of 4 paths, as an analysis hands them over.
    const std::size_t tones = 75, paths = 4;
    std::vector<double> freq(tones), rtt_dist(tones), iq(tones * 4 * paths);
    for (std::size_t k = 0; k < tones; ++k) freq[k] = 2402.0 + static_cast<double>(k), rtt_dist[k] = 12.5;
    for (std::size_t k = 0; k < iq.size(); ++k) iq[k] = static_cast<double>(k % 97) - 48.5;
    const HadmTones analysed{paths, freq, rtt_dist, iq};
    Metrics metrics;
    DeviceFeed& feed = metrics.watch_devices();
    const Value identifier(kIdentifier);
    std::size_t n = 0;
    for (auto _ : state) {
        metrics.hadm_outcome({identifier, true, 12.5, -60.0, &analysed});
        if (++n % 256 == 0) {
            state.PauseTiming();
            feed.take();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["missed"] = static_cast<double>(feed.missed());
    state.counters["skipped"] = static_cast<double>(feed.contents_skipped());
}
BENCHMARK(BM_HadmDeviceHandover);

// The HADM branch on the four parsed messages: table and analysis.
void BM_HadmBranch(benchmark::State& state) {
    std::int64_t packets = 0;
    const Outputs outputs = counting_outputs(packets);
    CaptureWriters writers;
    Captures captures{CaptureFolder{std::filesystem::temp_directory_path()}, writers};
    const Value identifier(kIdentifier);
    HadmState hadm;
    for (auto _ : state)
        for (const Value& message : procedure_values())
            handle_hadm_raw_result(hadm, settings, message, identifier, outputs, captures);
    if (packets != state.iterations()) state.SkipWithError("the branch queued no packet");
    set_procedure_counters(state);
}
BENCHMARK(BM_HadmBranch);

// The whole road through the router's message callback: texts in, packet
// text out. Argument 1: counted for the monitoring port; 2: the same with the
// devices page's handover (drained as the monitoring port does); 3:
// uncounted, every raw result parsed whole (the fast path off).
void BM_HadmRouterOnMessage(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("hadm_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto config = dir / "config.json";
    std::ofstream(config) << "{\"hadm_parameters\": {\"hadm_config\": {\"toneAntennaConfigId\": 7}, "
                             "\"hadm_raw_analyze_algo\": \"vennic\", \"hadm_save_raw_data\": \"no\"}}";
    std::int64_t packets = 0;
    CaptureWriters writers;
    Metrics metrics;
    std::optional<bench::DeviceDrain> devices;
    if (state.range(0) == 2) devices.emplace(metrics);
    Outputs outputs = counting_outputs(packets);
    if (state.range(0) == 1 || state.range(0) == 2) outputs.events = &metrics;
    {
        Router router(config.string(), outputs, writers, CaptureFolder{dir});
        router.use_fast_paths(state.range(0) != 3);
        router.onMessage(tools::enable_ack_text("SIMULATOR", tools::kCmdHadmEnable));
        for (auto _ : state)
            for (const auto& text : procedure_texts()) router.onMessage(text);
    }
    std::filesystem::remove_all(dir);
    if (packets != state.iterations()) state.SkipWithError("the router queued no packet");
    set_procedure_counters(state);
}
BENCHMARK(BM_HadmRouterOnMessage)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
}  // namespace webproxy

BENCHMARK_MAIN();
