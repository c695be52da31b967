// What a back end can make the monitoring side spend, through the running
// proxy: identifiers of mebibytes cost the device handover only their shown
// form, an identifier, a handle or a channel of any length is shown cut
// wherever the port shows it, and the status document stays small however
// many devices are kept (their rows have a path of their own).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "monitoring/device_table.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

// A sanitized proxy on a loaded machine takes long over texts of mebibytes;
// each wait ends as soon as what it waits for comes.
constexpr auto slow_work = 120s;

// A proxy with AoA loaded (624-sample measurements) and its monitoring port up.
struct WatchedAoaProxy {
    WatchedAoaProxy()
        : port(free_tcp_port()), proxy([&] {
              AoaConfig aoa;
              aoa.sampling = "33";
              RunningProxyOptions options{"{" + aoa.section("aoa") + "}"};
              options.extra_arguments = {"--monitor_port", std::to_string(port)};
              return options;
          }()) {
        EXPECT_TRUE(http_get_when_up(port, "/status").has_value());
        proxy.back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
        TestFrontEnd front_end = proxy.connect_front_end();
        EXPECT_EQ(front_end.receive(), enable_ack("RTLS_CMD_AOA_ENABLE")) << "the settings are loaded by now";
    }

    // The JSON document at target, or null.
    Value document(const std::string& target) const {
        const auto reply = http_get(port, target, {}, 30s);
        return reply && reply->status == 200 ? parse_json(reply->body) : Value();
    }
    std::int64_t devices_active() const {
        const Value status = document("/status");
        return status.is_null() ? -1 : status["devices"]["active"].as_int64();
    }

    unsigned short port;
    RunningProxy proxy;
};

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t k = 0; k < count; ++k) out += unit;
    return out;
}

// A chunk with the wrong sample count: a dropped chunk, whose device is kept.
std::string dropped_chunk(const std::string& identifier) {
    Chunk chunk;
    chunk.identifier = "\"" + identifier + "\"";
    chunk.samples_length = "100";
    return chunk_text(chunk);
}

// Each dropped chunk names a device by an identifier of 4 MiB (non-ASCII,
// told apart only by its end). The handover holds each as shown, so the
// proxy's peak stays where the first such message took it, and every device
// is kept apart under an identifier of at most 128 bytes.
TEST(MonitorBoundsThroughTheProxy, IdentifiersOfMebibytesCostTheHandoverOnlyTheirShownForm) {
    WatchedAoaProxy run;
    const std::string common = repeated("\xc3\xa9", 2 << 20);
    run.proxy.back_end.send(dropped_chunk(common + "0"));
    ASSERT_TRUE(poll_until([&] { return run.devices_active() == 1; }, slow_work)) << run.proxy.proxy->transcript();
    const long before = run.proxy.proxy->memory_kib("VmHWM");  // the peak of one such message

    const int devices = rounds_for_this_build(30);
    for (int n = 1; n < devices; ++n) run.proxy.back_end.send(dropped_chunk(common + std::to_string(n)));
    ASSERT_TRUE(run.proxy.proxy->wait_for_lines("was dropped because", devices, slow_work));
    ASSERT_TRUE(poll_until([&] { return run.devices_active() == devices; }, slow_work))
        << "active: " << run.devices_active();
    expect_small_growth(before, run.proxy.proxy->memory_kib("VmHWM"), 8 * 1024);

    const Value rows = run.document("/devices.json");
    std::set<std::string> identifiers;
    for (const Value& row : rows["list"].as_array()) {
        const std::string& identifier = row["identifier"].as_string();
        EXPECT_LE(identifier.size(), DeviceTable::max_identifier_bytes);
        EXPECT_TRUE(identifier.starts_with("\xc3\xa9\xc3\xa9")) << identifier;
        identifiers.insert(identifier);
    }
    EXPECT_EQ(identifiers.size(), static_cast<std::size_t>(devices));
}

// One measurement whose identifier, handle and channel are absurdly long:
// the traffic pane, the devices' rows and the device's page show each cut,
// the same identifier everywhere.
TEST(MonitorBoundsThroughTheProxy, AMeasurementsLongValuesAreShownCutEverywhere) {
    WatchedAoaProxy run;
    const std::string identifier = repeated("\xc3\xa9", 50'000);
    const std::string handle(100'000, '1');
    const std::string channel(100'000, '3');
    for (int k : shuffled_chunk_order()) {
        Chunk chunk = chunk_of(kAoa, k);
        chunk.identifier = "\"" + identifier + "\"";
        chunk.handle = handle;
        chunk.channel = channel;
        run.proxy.back_end.send(chunk_text(chunk));
    }
    Value rows;
    ASSERT_TRUE(poll_until(
        [&] {
            rows = run.document("/devices.json");
            return rows.is_object() && rows["list"].as_array().size() == 1 &&
                   rows["list"].as_array()[0]["measurements"]["aoa"] == Value(1);
        },
        slow_work))
        << to_packet_text(rows);
    const std::string shown = rows["list"].as_array()[0]["identifier"].as_string();
    EXPECT_LE(shown.size(), DeviceTable::max_identifier_bytes);

    // The packet as the traffic pane caught it, in a new dashboard's first snapshot.
    TestFrontEnd dashboard(run.port, 5s, "/live");
    const auto snapshot = dashboard.receive(30s);
    ASSERT_TRUE(snapshot);
    EXPECT_LT(snapshot->size(), 64u * 1024 + 64u * 1024) << "one sample and the status";
    const Array traffic = parse_json(*snapshot)["traffic"].as_array();
    const auto packet = std::find_if(traffic.begin(), traffic.end(),
                                     [](const Value& sample) { return sample["feature"] == Value("aoa"); });
    ASSERT_NE(packet, traffic.end()) << snapshot->substr(0, 2000);
    EXPECT_EQ((*packet)["identifier"], Value(shown));

    const auto page = http_get(run.port, "/device.json?identifier=" + percent_encoded(shown));
    ASSERT_TRUE(page && page->status == 200u);
    EXPECT_LT(page->body.size(), 64u * 1024);
    const Value aoa = parse_json(page->body)["aoa"];
    EXPECT_EQ(aoa["connHandle"], Value(handle.substr(0, 64) + "...(100000 characters)"));
    EXPECT_EQ(aoa["channel"], Value(channel.substr(0, 64) + "...(100000 characters)"));
    EXPECT_EQ(aoa["index"].as_array().size(), 624u);
}

// A thousand devices: the status document (and so each snapshot) holds
// their summary, the same size as for one; their rows come from /devices.json.
TEST(MonitorBoundsThroughTheProxy, TheStatusStaysSmallWithAThousandDevices) {
    WatchedAoaProxy run;
    const auto one_device = http_get(run.port, "/status");
    ASSERT_TRUE(one_device);
    for (int n = 0; n < 1000; ++n) run.proxy.back_end.send(dropped_chunk("device-" + std::to_string(n)));
    ASSERT_TRUE(poll_until([&] { return run.devices_active() == 1000; }, slow_work))
        << "active: " << run.devices_active();

    const auto status = http_get(run.port, "/status");
    ASSERT_TRUE(status && status->status == 200u);
    EXPECT_LT(status->body.size(), one_device->body.size() + 4096) << "the status grows with the devices";
    const Value devices = parse_json(status->body)["devices"];
    EXPECT_EQ(devices["active"], Value(1000));
    EXPECT_EQ(devices["limit"], Value(1000));

    Value rows;
    ASSERT_TRUE(poll_until(
        [&] {
            rows = run.document("/devices.json");
            return rows.is_object() && rows["list"].as_array().size() == 1000;
        },
        5s));
    EXPECT_EQ(rows["active"], Value(1000));
    EXPECT_EQ(rows["list"].as_array().front()["identifier"], Value("device-999")) << "the latest seen first";
}

}  // namespace
}  // namespace webproxy::test
