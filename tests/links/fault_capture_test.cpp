// Capture-folder faults, through the real binary run from a copy in a
// temporary folder (the capture folder "raw_data" lies beside the running
// executable): a file named "raw_data" in the folder's place, a folder that
// cannot be written, and a full disk. Saving is on for AoA, and one chunk
// completes one measurement.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/json_reader.hpp"
#include "tests/links/fault_fixtures.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

using namespace fault;
namespace fs = std::filesystem;

struct SavingProxy {
    RunningProxy p{{.configuration = one_chunk_aoa_configuration(true), .own_binary_copy = true}};
    TestFrontEnd front_end = p.connect_front_end();

    SavingProxy() {
        p.back_end.send(std::string(kAoaEnableAck));
        EXPECT_EQ(front_end.receive(), kAoaEnableAck);
    }

    // The packet of the measurement sent, if it reaches the engine.
    std::optional<Value> measure(int conn_handle, std::chrono::milliseconds timeout = 5s) {
        p.back_end.send(aoa_measurement(conn_handle));
        const auto text = p.engine.receive(timeout);
        if (!text) return std::nullopt;
        return parse_json(*text);
    }

    std::vector<fs::path> capture_files() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(p.capture_folder(), ec)) files.push_back(entry.path());
        return files;
    }

    std::vector<fs::path> csv_files() const {
        std::vector<fs::path> files = capture_files();
        std::erase_if(files, [](const fs::path& f) { return f.extension() != ".csv"; });
        return files;
    }

    // True once count capture files have been written whole (named .csv).
    bool wait_csv_files(std::size_t count) const {
        return poll_until([&] { return csv_files().size() >= count; });
    }
    // True once the proxy has reported something on standard error since err_lines_before.
    bool wait_reported(std::size_t err_lines_before) const {
        return poll_until([&] { return p.proxy->lines(Stream::err).size() > err_lines_before; });
    }

    template <class Condition>
    static bool poll_until(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

TEST(FaultCapture, AFileNamedRawDataHoldsTheMeasurementBackUntilTheFolderCanBeMade) {
    SavingProxy s;
    { std::ofstream(s.p.capture_folder()) << "not a folder"; }

    // The capture name cannot be made: the measurement is not sent and waits, complete, in its record.
    EXPECT_FALSE(s.measure(1, 500ms));
    s.p.back_end.send(numbered_text(1));
    EXPECT_EQ(s.front_end.receive(), numbered_text(1)) << s.p.proxy->transcript();
    EXPECT_TRUE(fs::is_regular_file(s.p.capture_folder()));

    fs::remove(s.p.capture_folder());
    const auto packet = s.measure(1);
    ASSERT_TRUE(packet) << s.p.proxy->transcript();
    // Both chunks are in it: nothing of the first was lost.
    EXPECT_EQ((*packet)["acc_data"]["rssi"].as_array().size(), 2u);
    ASSERT_TRUE(s.wait_csv_files(1)) << s.p.proxy->transcript();
    ASSERT_EQ(s.capture_files().size(), 1u);
    EXPECT_EQ(line_count(s.capture_files()[0]), 1u + 9u);
}

TEST(FaultCapture, AFolderThatCannotBeWrittenCostsTheCaptureOnly) {
    SavingProxy s;
    // Root writes through any permission bits: a read-only mount stands in for them then.
    std::optional<TmpfsMount> read_only;
    if (::geteuid() == 0) {
        read_only.emplace(s.p.capture_folder(), "size=64k", MS_RDONLY);
        if (!read_only->mounted()) GTEST_SKIP() << read_only->why();
    } else {
        fs::create_directories(s.p.capture_folder());
        fs::permissions(s.p.capture_folder(), fs::perms::owner_read | fs::perms::owner_exec);
    }

    const auto err_before = s.p.proxy->lines(Stream::err).size();
    const auto packet = s.measure(1);
    ASSERT_TRUE(packet) << s.p.proxy->transcript();
    EXPECT_EQ((*packet)["connHandle"], Value(1));
    ASSERT_TRUE(s.wait_reported(err_before)) << "the failed capture was not reported";
    EXPECT_TRUE(s.capture_files().empty());

    // The next measurement is handled the same way: the proxy goes on.
    EXPECT_TRUE(s.measure(2));
    EXPECT_TRUE(s.p.proxy->running());
    if (!read_only) fs::permissions(s.p.capture_folder(), fs::perms::owner_all);
}

TEST(FaultCapture, AFullDiskLeavesNoPartialCaptureAndSavingResumesWhenThereIsRoom) {
    SavingProxy s;
    TmpfsMount small(s.p.capture_folder(), "size=64k");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    const fs::path filler = s.p.capture_folder() / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && out; ++i) out.write(block.data(), block.size());
    }

    const auto err_before = s.p.proxy->lines(Stream::err).size();
    ASSERT_TRUE(s.measure(1)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_reported(err_before)) << "the failed capture was not reported";
    EXPECT_EQ(s.capture_files(), std::vector<fs::path>{filler}) << "a cut-short or temporary file was left behind";

    fs::remove(filler);
    ASSERT_TRUE(s.measure(2)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_csv_files(1)) << s.p.proxy->transcript();
    ASSERT_EQ(s.capture_files().size(), 1u);
    EXPECT_EQ(line_count(s.capture_files()[0]), 1u + 9u);
}

}  // namespace
}  // namespace webproxy::test
