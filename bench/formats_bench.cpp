// Reading back-end messages (built as the simulator builds them) into values,
// against RapidJSON's own DOM parse of the same text, and writing an AoA
// packet of 624 samples. The reading benchmarks also count the heap bytes a
// parse takes and the read value holds, through the global operator new of
// this program.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "formats/utf8.hpp"
#include "tools/common/backend_messages.hpp"

namespace {

// Heap bytes as the allocator hands them out (usable size, so that what
// operator delete gives back matches): all allocated so far, held now, and
// the most held at once.
struct HeapCount {
    std::size_t allocated = 0;
    std::size_t held = 0;
    std::size_t peak = 0;
};
HeapCount heap;

void* counted_allocation(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t usable = malloc_usable_size(p);
    heap.allocated += usable;
    heap.held += usable;
    heap.peak = std::max(heap.peak, heap.held);
    return p;
}

void counted_release(void* p) noexcept {
    if (!p) return;
    heap.held -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace {

using namespace webproxy;

// Heap bytes per byte of text of one parse, measured outside the timed loop
// after a first parse (as in steady running): all that the parse allocates,
// the most it holds at once (the value being built, the reader's working
// copy and stacks), and what the read value holds once the parse is done.
template <typename Parse>
void count_heap(benchmark::State& state, const std::string& text, Parse parse) {
    benchmark::DoNotOptimize(parse());
    const HeapCount before = heap;
    heap.peak = heap.held;
    std::size_t held = 0;
    {
        auto result = parse();
        benchmark::DoNotOptimize(result);
        held = heap.held - before.held;
    }
    const double size = static_cast<double>(text.size());
    state.counters["alloc/B"] = static_cast<double>(heap.allocated - before.allocated) / size;
    state.counters["peak/B"] = static_cast<double>(heap.peak - before.held) / size;
    state.counters["held/B"] = static_cast<double>(held) / size;
}

// Deterministic sample values that look like radio data.
int pseudo(int n, int scale) { return static_cast<int>((n * 7919L + 104729L) % (2L * scale + 1)) - scale; }

constexpr const char* kIdentifier = "80:6F:B0:EE:B1:A0";

// The chunks of a 624-sample AoA measurement, as the simulator writes them.
std::vector<std::string> aoa_measurement_chunks() {
    tools::AoaMeasurement m;
    m.identifier = kIdentifier;
    m.handle = 0;
    m.channel = 37;
    m.rssi = -63;
    for (int s = 0; s < 624; ++s) m.samples.push_back({pseudo(s, 127), pseudo(s + 1000, 127)});
    return tools::aoa_chunk_texts(m);
}

// The first initiator message of an HADM procedure of the given number of
// tones with 4 antenna paths (tone antenna configuration 7), all in one message.
std::string hadm_result_text(int tones) {
    tools::HadmProcedure procedure;
    for (int k = 0; k < tones; ++k) {
        tools::HadmTone tone;
        tone.freq_mhz = 2404 + 2 * k;
        tone.status = tools::kStatusReceived;
        tone.pk_rssi = -50 - (k % 17);
        tone.pk_rtt_ticks = 1600 + pseudo(k, 40);
        tone.dc_offset = {pseudo(k, 30), pseudo(k + 5, 30)};
        for (int p = 0; p < 4; ++p) tone.paths.push_back({pseudo(k * 4 + p, 2047), pseudo(k * 4 + p + 77, 2047)});
        procedure.initiator.push_back(tone);
        procedure.reflector.push_back(tone);
    }
    return tools::hadm_procedure_texts(kIdentifier, 0, 7, procedure, tones, false).front();
}

const std::string kAoaChunk = aoa_measurement_chunks().at(2);  // samples 64 to 95
const std::string kHadmResult = hadm_result_text(40);
// About 2.2 MB: large enough that the reader does not keep its working copy.
const std::string kLargeHadmResult = hadm_result_text(8192);

void read_into_value(benchmark::State& state, const std::string& text) {
    JsonReadScratch scratch;  // kept from text to text, as the router keeps its own
    count_heap(state, text, [&] { return parse_json(text, scratch); });
    for (auto _ : state) {
        Value v = parse_json(text, scratch);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// As the router reads an AoA chunk: its samples kept as packet text.
void read_keeping_samples_written(benchmark::State& state, const std::string& text) {
    static constexpr std::string_view samples_path[] = {"message", "payload", "samples"};
    JsonReadScratch scratch;
    count_heap(state, text, [&] { return parse_json(text, samples_path, scratch); });
    for (auto _ : state) {
        Value v = parse_json(text, samples_path, scratch);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void rapidjson_dom(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
        if (doc.HasParseError()) state.SkipWithError("RapidJSON refused the text");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadAoaChunk(benchmark::State& state) { read_into_value(state, kAoaChunk); }
void BM_ReadAoaChunkSamplesWritten(benchmark::State& state) { read_keeping_samples_written(state, kAoaChunk); }
void BM_RapidJsonDomAoaChunk(benchmark::State& state) { rapidjson_dom(state, kAoaChunk); }
void BM_ReadHadmResult(benchmark::State& state) { read_into_value(state, kHadmResult); }
void BM_RapidJsonDomHadmResult(benchmark::State& state) { rapidjson_dom(state, kHadmResult); }
void BM_ReadLargeHadmResult(benchmark::State& state) { read_into_value(state, kLargeHadmResult); }
void BM_RapidJsonDomLargeHadmResult(benchmark::State& state) { rapidjson_dom(state, kLargeHadmResult); }

BENCHMARK(BM_ReadAoaChunk);
BENCHMARK(BM_ReadAoaChunkSamplesWritten);
BENCHMARK(BM_RapidJsonDomAoaChunk);
BENCHMARK(BM_ReadHadmResult);
BENCHMARK(BM_RapidJsonDomHadmResult);
BENCHMARK(BM_ReadLargeHadmResult);
BENCHMARK(BM_RapidJsonDomLargeHadmResult);

// The packet of a 624-sample AoA measurement: 20 chunks, as the assembly
// builds it from the chunks' samples arrays.
Value aoa_packet_624() {
    Object record;
    Array rssi, antenna, slot_duration, sample_rate, filtering;
    Object chunks;
    for (const auto& text : aoa_measurement_chunks()) {
        const Value chunk = parse_json(text);
        const Value& payload = chunk["message"]["payload"];
        rssi.push_back(payload["rssi"]);
        antenna.push_back(payload["antenna"]);
        slot_duration.emplace_back(1);
        sample_rate.emplace_back(4);
        filtering.emplace_back(false);
        chunks.set(std::to_string(payload["offset"].as_int64()), payload["samples"]);
    }
    record.set("rssi", Value(std::move(rssi)));
    record.set("antenna", Value(std::move(antenna)));
    record.set("samplesLength", Value(624));
    record.set("offset_vs_samples", Value(std::move(chunks)));
    record.set("slot_duration", Value(std::move(slot_duration)));
    record.set("sample_rate", Value(std::move(sample_rate)));
    record.set("filtering", Value(std::move(filtering)));
    Object packet;
    packet.set("feature", Value("aoa"));
    packet.set("algo", Value("music"));
    packet.set("algo_speed", Value(1));
    packet.set("ant_type", Value("arr_4x4"));
    packet.set("identifier", Value(kIdentifier));
    packet.set("connHandle", Value(0));
    packet.set("channel", Value(37));
    packet.set("antenna", Value(1));
    packet.set("acc_data", Value(std::move(record)));
    return Value(std::move(packet));
}

void BM_WriteAoaPacket624(benchmark::State& state) {
    const Value packet = aoa_packet_624();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = to_packet_text(packet);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteAoaPacket624);

// The UTF-8 check of a relayed 16 KB text: argument 0 all ASCII, 1 with
// characters of two to four bytes throughout.
void BM_Utf8Check16K(benchmark::State& state) {
    std::string text;
    while (text.size() < 16 * 1024) text += state.range(0) == 0 ? "plain ascii text " : "\u00e9t\u00e9 \u2603 \U0001F600 ";
    for (auto _ : state) benchmark::DoNotOptimize(webproxy::is_valid_utf8(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Check16K)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
