// AoA chunks through the router, side by side with parsing the same chunk
// texts alone: the router's cost per chunk over the JSON reading it needs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "formats/json_reader.hpp"
#include "processing/router.hpp"

namespace {

using namespace webproxy;

constexpr int kIdentifiers = 4;
constexpr int kHandles = 2;
constexpr int kChunks = 20;  // 624 samples: 19 chunks of 32 and one of 16

std::string chunk_text(int identifier, int handle, int k, std::mt19937& rng) {
    std::uniform_int_distribution<int> iq(-128, 127);
    const int count = k == kChunks - 1 ? 16 : 32;
    std::string samples = "[";
    for (int j = 0; j < count; ++j) {
        if (j) samples += ",";
        samples += "{\"i\":" + std::to_string(iq(rng)) + ",\"q\":" + std::to_string(iq(rng)) + "}";
    }
    samples += "]";
    return "{\"type\":\"RTLS_RESPONSE\",\"identifier\":\"01:AB:23:CD:45:E" + std::to_string(identifier) +
           "\",\"message\":{\"originator\":\"Nwp\",\"command\":\"RTLS_CMD_AOA_RESULT_RAW\",\"payload\":{"
           "\"connHandle\":" + std::to_string(handle) + ",\"offset\":" + std::to_string(32 * k) +
           ",\"channel\":" + std::to_string(3 + identifier) + ",\"samplesLength\":624,\"rssi\":-" +
           std::to_string(50 + k % 7) + ",\"antenna\":1,\"samples\":" + samples + "}}}";
}

// Complete measurements of several identifiers and handles, their chunks
// interleaved as a back end reporting several connections would send them.
const std::vector<std::string>& chunk_texts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937 rng(7);
        std::vector<std::string> out;
        for (int k = 0; k < kChunks; ++k)
            for (int id = 0; id < kIdentifiers; ++id)
                for (int h = 0; h < kHandles; ++h) out.push_back(chunk_text(id, h, (k * 7) % kChunks, rng));
        return out;
    }();
    return texts;
}

std::int64_t total_bytes(const std::vector<std::string>& texts) {
    std::int64_t n = 0;
    for (const auto& t : texts) n += static_cast<std::int64_t>(t.size());
    return n;
}

void BM_ParseChunkAlone(benchmark::State& state) {
    const auto& texts = chunk_texts();
    for (auto _ : state)
        for (const auto& t : texts) benchmark::DoNotOptimize(parse_json(t));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}
BENCHMARK(BM_ParseChunkAlone);

// Every chunk through onMessage: parse, record, and every 20th chunk of a key
// the analysis packet text of the whole measurement.
void BM_RouterOnMessage(benchmark::State& state) {
    const auto& texts = chunk_texts();
    CaptureWriters writers;
    std::int64_t packets = 0, packet_bytes = 0;
    Outputs outputs{[](std::string) {}, [&](std::string t) { ++packets; packet_bytes += t.size(); },
                    [](std::string) {}};
    Router router("/nonexistent/config.json", outputs, writers, CaptureFolder{"/nonexistent"});
    for (auto _ : state)
        for (const auto& t : texts) router.onMessage(t);
    if (packets != state.iterations() * kIdentifiers * kHandles) state.SkipWithError("packets missing");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
    state.counters["packet_bytes"] = static_cast<double>(packet_bytes) / static_cast<double>(packets);
}
BENCHMARK(BM_RouterOnMessage);

}  // namespace

BENCHMARK_MAIN();
