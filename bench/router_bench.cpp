// AoA chunks (the simulator's) through the router, side by side with parsing
// the same chunk texts alone: the router's cost per chunk over the JSON reading it needs.
// Then the same chunks end to end: from a back end over WebSocket through a
// webproxy process to the engine's UDP socket.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/device_drain.hpp"
#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "monitoring/metrics.hpp"
#include "processing/router.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/common/backend_messages.hpp"

namespace {

using namespace webproxy;

constexpr int kIdentifiers = 4;
constexpr int kHandles = 2;
constexpr int kSamples = 624;  // 20 chunks: 19 of 32 samples and one of 16

// Complete measurements of several identifiers and handles, as the simulator
// builds them, their chunks interleaved as a back end reporting several
// connections would send them.
const std::vector<std::string>& chunk_texts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 rng(7);
        std::vector<std::vector<std::string>> measurements;
        for (int id = 0; id < kIdentifiers; ++id)
            for (int h = 0; h < kHandles; ++h) {
                tools::AoaMeasurement m;
                m.identifier = "01:AB:23:CD:45:E" + std::to_string(id);
                m.handle = h;
                m.channel = 3 + id;
                m.rssi = -50 - id;
                m.samples = tools::simulate_aoa_samples(10.0 * id - 15.0, m.channel, kSamples, tools::AoaArray{}, rng);
                measurements.push_back(tools::aoa_chunk_texts(m));
            }
        const int chunks = static_cast<int>(measurements.front().size());
        std::vector<std::string> out;
        for (int k = 0; k < chunks; ++k)
            for (const auto& measurement : measurements) out.push_back(measurement[(k * 7) % chunks]);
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
    JsonReadScratch scratch;  // as the router keeps its own
    for (auto _ : state)
        for (const auto& t : texts) benchmark::DoNotOptimize(parse_json(t, scratch));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}
BENCHMARK(BM_ParseChunkAlone);

// Every chunk through onMessage: parse, record, and every 20th chunk of a key
// the analysis packet text of the whole measurement. Argument 1: counted for
// the monitoring port, with its sampler kept open (the dearer case); 2: the
// same with the devices page's handover (drained as the monitoring port does);
// 3: uncounted, every chunk parsed whole (the fast path off).
void BM_RouterOnMessage(benchmark::State& state) {
    const auto& texts = chunk_texts();
    CaptureWriters writers;
    std::int64_t packets = 0, packet_bytes = 0;
    Metrics metrics;
    std::optional<bench::DeviceDrain> devices;
    if (state.range(0) == 2) devices.emplace(metrics);
    Outputs outputs{[](std::string) {}, [&](std::string t) { ++packets; packet_bytes += t.size(); },
                    [](std::string) {}, state.range(0) == 1 || state.range(0) == 2 ? &metrics : nullptr};
    Router router("/nonexistent/config.json", outputs, writers, CaptureFolder{"/nonexistent"});
    router.use_fast_paths(state.range(0) != 3);
    for (auto _ : state) {
        metrics.sampler().open();
        for (const auto& t : texts) router.onMessage(t);
    }
    if (packets != state.iterations() * kIdentifiers * kHandles) state.SkipWithError("packets missing");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
    state.counters["packet_bytes"] = static_cast<double>(packet_bytes) / static_cast<double>(packets);
}
BENCHMARK(BM_RouterOnMessage)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The devices page's handover of one complete AoA measurement (its packet,
// the chunks' samples written, as the router makes it) on the back-end
// thread; what the monitoring thread does with the events (taken every 256
// measurements) is not counted.
void BM_AoaDeviceHandover(benchmark::State& state) {
    const auto& texts = chunk_texts();
    // Packets of their own (their texts too), as measurements come: the
    // handover shares a packet's texts, and the monitoring thread lets them go.
    constexpr int kPackets = 256;
    std::vector<Value> packets;
    std::string identifier;
    for (int n = 0; n < kPackets; ++n) {
        Object offsets;
        Array rssi, antenna, settings;
        for (std::size_t k = 0; k < texts.size(); k += kIdentifiers * kHandles) {  // the chunks of one measurement
            const Value chunk = parse_json(texts[k]);
            const Value& payload = chunk["message"]["payload"];
            identifier = chunk["identifier"].as_string();
            offsets.set(std::to_string(payload["offset"].as_int64()), Value::written(to_packet_text(payload["samples"])));
            rssi.push_back(payload["rssi"]);
            antenna.emplace_back(6);
            settings.emplace_back(-1);
        }
        Object acc_data;
        acc_data.set("rssi", Value(std::move(rssi)));
        acc_data.set("antenna", Value(std::move(antenna)));
        acc_data.set("samplesLength", Value(kSamples));
        acc_data.set("offset_vs_samples", Value(std::move(offsets)));
        for (const char* list : {"slot_duration", "sample_rate", "filtering"}) acc_data.set(list, Value(settings));
        Object packet;
        for (const char* member : {"feature", "algo", "algo_speed", "ant_type"}) packet.set(member, Value());
        packet.set("identifier", Value(identifier));
        packet.set("connHandle", Value(1));
        packet.set("channel", Value(3));
        packet.set("antenna", Value());
        packet.set("acc_data", Value(std::move(acc_data)));
        packets.emplace_back(std::move(packet));
    }
    const Value identifier_value(identifier);

    Metrics metrics;
    DeviceFeed& feed = metrics.watch_devices();
    std::size_t n = 0;
    for (auto _ : state) {
        metrics.aoa_measurement({Feature::aoa, identifier_value, packets[n++ % kPackets]});
        if (n % 256 == 0) {
            state.PauseTiming();
            feed.take();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["missed"] = static_cast<double>(feed.missed());
    state.counters["skipped"] = static_cast<double>(feed.contents_skipped());
}
BENCHMARK(BM_AoaDeviceHandover);

// Plain 200-byte texts through onMessage (the relay's path); argument 1 as above.
void BM_RouterRelay(benchmark::State& state) {
    const std::string text = "{\"type\":\"RTLS_EVT\",\"identifier\":\"01:AB\",\"payload\":\"" + std::string(140, 'x') + "\"}";
    CaptureWriters writers;
    std::int64_t relayed = 0;
    Metrics metrics;
    Outputs outputs{[&](std::string) { ++relayed; }, [](std::string) {}, [](std::string) {},
                    state.range(0) == 1 ? &metrics : nullptr};
    Router router("/nonexistent/config.json", outputs, writers, CaptureFolder{"/nonexistent"});
    for (auto _ : state) {
        metrics.sampler().open();
        for (int i = 0; i < 1000; ++i) router.onMessage(text);
    }
    state.SetItemsProcessed(relayed);
}
BENCHMARK(BM_RouterRelay)->Arg(0)->Arg(1);

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// A webproxy process between a back end (this process, over WebSocket) and
// the engine (this process's UDP socket). Configuration "{}": no enable, so
// AoA runs on its initial settings and expects 624 samples.
class ProxyRig {
public:
    ProxyRig() {
        std::ofstream(dir_ / "config.json") << "{}";
        engine_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        const timeval wait{10, 0};
        ::setsockopt(engine_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

        webproxy::test::ProxyPorts ports = webproxy::test::ProxyPorts::pick();
        ports.webproxy_port_bk = acceptor_.local_endpoint().port();
        ports.raw_calc_port_out = engine_.local_endpoint().port();
        proxy_.emplace(webproxy::test::proxy_arguments(ports, dir_ / "config.json", dir_ / "lock"));

        std::optional<tcp::socket> accepted;
        acceptor_.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
            if (!ec) accepted.emplace(std::move(socket));
        });
        io_.run_for(std::chrono::seconds(10));
        if (!accepted) return;
        ws_.emplace(std::move(*accepted));
        ws_->accept();
        ws_->text(true);
    }
    ~ProxyRig() {
        proxy_.reset();  // before its folder goes
    }

    bool ready() const { return ws_.has_value(); }
    void send(const std::string& text) { ws_->write(asio::buffer(text)); }
    // The size of the next datagram, or -1 when none comes within 10 s.
    long receive() {
        boost::system::error_code ec;
        const std::size_t n = engine_.receive(asio::buffer(datagram_), 0, ec);
        return ec ? -1 : static_cast<long>(n);
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    udp::socket engine_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    webproxy::test::TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
    std::optional<webproxy::test::ProxyProcess> proxy_;
    std::optional<boost::beast::websocket::stream<tcp::socket>> ws_;
    std::vector<char> datagram_ = std::vector<char>(65536);
};

// The same chunk texts sent over WebSocket to a webproxy process; each
// iteration ends when every measurement's packet has reached the engine.
void BM_ProxyEndToEnd(benchmark::State& state) {
    const auto& texts = chunk_texts();
    ProxyRig rig;
    if (!rig.ready()) {
        state.SkipWithError("proxy did not connect");
        return;
    }
    for (auto _ : state) {
        for (const auto& t : texts) rig.send(t);
        for (int m = 0; m < kIdentifiers * kHandles; ++m)
            if (rig.receive() <= 0) {
                state.SkipWithError("packet missing");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}
BENCHMARK(BM_ProxyEndToEnd)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
