// The capture folder's limit through the real binary, run from a copy so
// that its capture folder is the test's: captures stream in while the folder
// already holds an older capture, a file of another kind and the partial
// file of a capture that another process is writing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "formats/capture_names.hpp"
#include "formats/json_reader.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t limit = 300 * 1024;
constexpr int burst = 10;
constexpr int measurements = 25;
// Samples beyond the nine announced make each capture file about 28 KB.
constexpr std::size_t padding = 1000;

std::uintmax_t capture_bytes(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code gone;  // removed since it was listed
        const auto size = entry.file_size(gone);
        if (is_capture_file_name(entry.path().filename().string()) && !gone) bytes += size;
    }
    return bytes;
}

// The channel of the measurement a capture file holds (its fifth column).
int channel_of(const fs::path& file) {
    std::ifstream in(file);
    std::string header, line;
    std::getline(in, header);
    std::getline(in, line);
    std::size_t at = 0;
    for (int comma = 0; comma < 4; ++comma) at = line.find(',', at) + 1;
    return std::stoi(line.substr(at));
}

Value status_of(unsigned short port) {
    const auto reply = http_get(port, "/status");
    return reply && reply->status == 200 ? parse_json(reply->body) : Value();
}

TEST(CaptureLimit, TheOldestCapturesGoFirstAndNothingElseIsTouched) {
    const unsigned short monitor_port = free_tcp_port();
    const std::string older = "01012020000000_rtls_aoa_9_raw_iq_samples_for_older.csv";
    const std::string others[] = {"notes.txt", ".capture-" + std::to_string(::getpid()) + "-1.part"};
    RunningProxyOptions options{one_chunk_aoa_configuration(true)};
    options.own_binary_copy = true;
    options.extra_arguments = {"--raw_data_limit", "300K", "--monitor_port", std::to_string(monitor_port)};
    options.before_start = [&](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / older) << std::string(100 * 1024, 'x');
        fs::last_write_time(folder / older, fs::file_time_type::clock::now() - std::chrono::hours(1));
        for (const auto& name : others) std::ofstream(folder / name) << std::string(400 * 1024, 'y');
    };
    RunningProxy p(options);
    const fs::path folder = p.capture_folder();
    p.back_end.send(enable_ack(kAoa.enable));
    // The folder is counted once at start: the older capture is in the count.
    ASSERT_TRUE(poll_until([&] { return status_of(monitor_port)["raw_data_files"] == Value(1); }, 10s))
        << p.proxy->transcript();

    const auto captures_written = [&](int count) {
        return poll_until([&] { return status_of(monitor_port)["captures_written"]["aoa"] == Value(count); }, 10s);
    };
    // A burst: the capture writers work side by side.
    for (int n = 0; n < burst; ++n) {
        p.back_end.send(aoa_measurement(n, 100 + n, padding));
        ASSERT_TRUE(p.engine.receive().has_value()) << p.proxy->transcript();
        EXPECT_LE(capture_bytes(folder), limit) << "after measurement " << n;
    }
    ASSERT_TRUE(captures_written(burst)) << p.proxy->transcript();
    // Then one at a time, so that the order in which they are written is known.
    for (int n = burst; n < measurements; ++n) {
        p.back_end.send(aoa_measurement(n, 100 + n, padding));
        ASSERT_TRUE(p.engine.receive().has_value()) << p.proxy->transcript();
        ASSERT_TRUE(captures_written(n + 1)) << p.proxy->transcript();
        EXPECT_LE(capture_bytes(folder), limit) << "after measurement " << n;
    }

    // The older capture went first, then the captures of the stream, oldest
    // first: those kept are the newest.
    EXPECT_FALSE(fs::exists(folder / older));
    std::vector<int> kept;
    for (const auto& entry : fs::directory_iterator(folder))
        if (is_capture_file_name(entry.path().filename().string())) kept.push_back(channel_of(entry.path()));
    std::sort(kept.begin(), kept.end());
    ASSERT_FALSE(kept.empty());
    EXPECT_GE(kept.size(), 5u);
    EXPECT_LE(kept.size(), static_cast<std::size_t>(measurements - burst));
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], 100 + measurements - static_cast<int>(kept.size()) + static_cast<int>(i));
    for (const auto& name : others) EXPECT_EQ(fs::file_size(folder / name), 400u * 1024) << name;

    const Value status = status_of(monitor_port);
    SCOPED_TRACE(p.proxy->transcript());
    EXPECT_EQ(status["capture_failures"]["aoa"], Value(0));  // no capture lost its file while being written
    EXPECT_EQ(status["raw_data_files_removed"].as_int64(), measurements + 1 - static_cast<std::int64_t>(kept.size()));
    EXPECT_EQ(status["raw_data_files"].as_int64(), static_cast<std::int64_t>(kept.size()));
    EXPECT_EQ(status["raw_data_bytes"].as_int64(), static_cast<std::int64_t>(capture_bytes(folder)));
    EXPECT_EQ(status["raw_data_limit_bytes"].as_int64(), static_cast<std::int64_t>(limit));
    EXPECT_GT(status["raw_data_free_bytes"].as_int64(), 0);
    EXPECT_EQ(p.proxy->count_lines("reached its limit of 307200 bytes", Stream::err), 1u);
}

}  // namespace
}  // namespace webproxy::test
