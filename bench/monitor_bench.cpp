// What the monitoring port's answers cost its thread with a thousand devices
// kept, each with a full row (every feature, five minutes of distances): the
// status document as /status and each snapshot carry it (the figures and the
// devices' summary), and every device's row as /devices.json gives it (built
// at most once a second, whoever asks).

#include <benchmark/benchmark.h>

#include <cstdio>

#include "formats/json_writer.hpp"
#include "monitoring/device_view.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/status.hpp"

namespace webproxy::bench {
namespace {

DeviceTable thousand_devices(DeviceClock::time_point now) {
    DeviceTable table;
    std::vector<DeviceEvent> events;
    for (int step = 59; step >= 0; --step) {
        for (int n = 0; n < 1000; ++n) {
            char identifier[24];
            std::snprintf(identifier, sizeof identifier, "01:AB:23:CD:%02X:%02X", n / 256, n % 256);
            for (const Feature feature : all_features) {
                DeviceEvent event;
                event.kind = feature == Feature::hadm ? DeviceEvent::Kind::hadm_outcome : DeviceEvent::Kind::aoa_measurement;
                event.feature = feature;
                event.time = now - step * ValueHistory::step;
                event.identifier = identifier;
                event.rssi = -55.5 - n % 7;
                event.succeeded = true;
                event.rtt_mean_raw = 2.5 + 0.001 * n + 0.01 * step;
                table.apply(std::move(event));
            }
        }
    }
    return table;
}

void BM_StatusAnswer(benchmark::State& state) {
    const DeviceNow now;
    const DeviceTable table = thousand_devices(now.steady);
    Metrics metrics;
    const Value command_line{Object{}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        Value document = status_document(metrics, command_line);
        document.as_object().set("devices", devices_summary(table, now, 0));
        const std::string text = to_packet_text(document);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusAnswer)->Unit(benchmark::kMicrosecond);

void BM_DevicesAnswer(benchmark::State& state) {
    const DeviceNow now;
    const DeviceTable table = thousand_devices(now.steady);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_packet_text(devices_document(table, now, 0));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DevicesAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace webproxy::bench

BENCHMARK_MAIN();
