// AoA and CL AoA measurements through the running proxy: from the back end's
// chunks to the engine's datagrams and the capture files.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "router_fixture.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

const AoaConfig kConfigured{"\"esprit\"", "3.5", "33", "\"lumarq_aoa_triangular_ant\"", "\"no\"", "7", "21.0", ""};
const PacketSettings kLoaded{"\"esprit\"", "3.5", "\"lumarq_aoa_triangular_ant\"", "2", "7", "21.0", "1", true};

std::string configuration(const AoaConfig& config) {
    return "{" + config.section("aoa") + ", " + config.section("cl_aoa") + "}";
}

void send_measurement(TestBackEnd& back_end, const AoaFeature& f) {
    for (int k : shuffled_chunk_order()) back_end.send(chunk_text(chunk_of(f, k)));
}

TEST(AoaEndToEnd, MeasurementsArriveAtTheEngineAsOneDatagramEach) {
    // A copy of its own: the build's capture folder may hold the demo's files.
    RunningProxy proxy({.configuration = configuration(kConfigured), .own_binary_copy = true});
    TestFrontEnd front_end = proxy.connect_front_end();
    for (const AoaFeature& f : {kAoa, kClAoa}) {
        SCOPED_TRACE(f.name);
        // The acknowledgement goes on to the front ends unchanged once its load is done.
        proxy.back_end.send(enable_ack(f.enable));
        EXPECT_EQ(front_end.receive(), enable_ack(f.enable));

        send_measurement(proxy.back_end, f);
        EXPECT_EQ(proxy.engine.receive(), expected_packet(f, shuffled_chunk_order(), kLoaded));
        EXPECT_EQ(proxy.engine.receive(300ms), std::nullopt);
    }
    EXPECT_TRUE(front_end.receive_all().empty()) << "raw results never reach a front end";
    EXPECT_FALSE(std::filesystem::exists(proxy.capture_folder()));
}

// A load that fails holds the acknowledgement back; the next one goes through.
TEST(AoaEndToEnd, AcknowledgementIsRelayedOnlyAfterItsLoad) {
    RunningProxy proxy({configuration(kConfigured)});
    TestFrontEnd front_end = proxy.connect_front_end();
    std::filesystem::rename(proxy.configuration_file, proxy.dir / "saved.json");
    proxy.back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
    proxy.back_end.send("after the failed load");
    EXPECT_EQ(front_end.receive(), "after the failed load");

    std::filesystem::rename(proxy.dir / "saved.json", proxy.configuration_file);
    proxy.back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
    EXPECT_EQ(front_end.receive(), enable_ack("RTLS_CMD_AOA_ENABLE"));
    send_measurement(proxy.back_end, kAoa);
    EXPECT_EQ(proxy.engine.receive(), expected_packet(kAoa, shuffled_chunk_order(), kLoaded));
}

TEST(AoaEndToEnd, SavingWritesTheCaptureFile) {
    AoaConfig saving = kConfigured;
    saving.save = "\"yes\"";
    RunningProxyOptions options{configuration(saving)};
    options.own_binary_copy = true;
    RunningProxy proxy(options);
    proxy.back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
    send_measurement(proxy.back_end, kAoa);
    ASSERT_TRUE(proxy.engine.receive().has_value());

    // The capture writer runs beside the worker: wait for the whole file
    // under its name (its partial file may already hold every line).
    std::vector<std::filesystem::path> files;
    std::vector<std::string> lines;
    poll_until(
        [&] {
            files.clear();
            if (std::filesystem::is_directory(proxy.capture_folder()))
                for (const auto& e : std::filesystem::directory_iterator(proxy.capture_folder()))
                    files.push_back(e.path());
            const bool named = files.size() == 1 && files[0].extension() == ".csv";
            lines = named ? file_lines(files[0]) : std::vector<std::string>{};
            return lines.size() == 625;
        },
        30s);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("_rtls_aoa_624_raw_iq_samples_for_01ab23cd45ef.csv"))
        << files[0];
    ASSERT_EQ(lines.size(), 625u);
    EXPECT_EQ(lines[0], "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering\r");
    // Offset 0 takes the first-arrived chunk's values (offset 160: rssi -45, antenna 3).
    EXPECT_EQ(lines[1], "0,0,-45,3,37,0,-0.5,7,21.0,1\r");
}

// The drop line and an error line name the value as received: an ordinary
// one whole, one of more than 64 characters cut and marked with its length.
TEST(AoaEndToEnd, AnAbsurdlyLongValueIsCutInTheLineThatNamesIt) {
    RunningProxy proxy({configuration(kConfigured)});
    TestFrontEnd front_end = proxy.connect_front_end();
    proxy.back_end.send(enable_ack(kAoa.enable));
    ASSERT_EQ(front_end.receive(), enable_ack(kAoa.enable));
    const std::string digits(1'000'000, '7');
    const std::string letters(200, 'x');
    const std::string drop = "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength ";
    const std::pair<std::string, std::string> cases[] = {
        {"100", drop + "100 is not as expected 624"},
        {digits.substr(0, 64), drop + digits.substr(0, 64) + " is not as expected 624"},
        {digits, drop + digits.substr(0, 64) + "...(1000000 characters) is not as expected 624"},
        {"\"" + letters + "\"", "- WebSocket Proxy Client Raise Error : text '" + letters.substr(0, 64) +
                                     "...(200 characters)' is not an integer numeral"},
    };
    for (const auto& [samples_length, line] : cases) {
        Chunk chunk = chunk_of(kAoa, 0);
        chunk.samples_length = samples_length;
        proxy.back_end.send(chunk_text(chunk));
    }
    // Lines come in order: the last case's is the last.
    ASSERT_TRUE(proxy.proxy->wait_for_line("Raise Error : text '", 30s, Stream::out)) << proxy.proxy->transcript();
    const std::vector<std::string> lines = proxy.proxy->lines(Stream::out);
    for (const auto& [samples_length, line] : cases)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line.substr(0, 200);
}

}  // namespace
}  // namespace webproxy::test
