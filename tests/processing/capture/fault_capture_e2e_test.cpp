// Capture-folder faults, through the real binary run from a copy in a
// temporary folder (the capture folder "raw_data" lies beside the running
// executable): a file named "raw_data" in the folder's place, a folder that
// cannot be written, a full disk, and the leftovers of a process killed while
// it wrote. Saving is on for AoA and HADM; one chunk completes one AoA
// measurement, and two messages one HADM procedure. A failed capture never
// costs a packet.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/running_proxy.hpp"
#include "tests/support/tmpfs_mount.hpp"

namespace webproxy::test {
namespace {

namespace fs = std::filesystem;

// Saving on for AoA (one chunk a measurement) and for HADM (one antenna path).
std::string saving_configuration() { return configuration_text({one_chunk_aoa_section(true), hadm_section("0", "yes")}); }


struct SavingProxy {
    RunningProxy p{{.configuration = saving_configuration(), .own_binary_copy = true}};
    TestFrontEnd front_end = p.connect_front_end();

    SavingProxy() {
        for (const std::string& ack : {enable_ack(kAoa.enable), flat_enable_ack("RTLS_CMD_HADM_ENABLE")}) {
            p.back_end.send(ack);
            EXPECT_EQ(front_end.receive(), ack);
        }
        threads_at_rest = thread_count();
    }

    long thread_count() const {
        std::error_code ec;
        long n = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(p.proxy->pid()) + "/task", ec), end;
             !ec && it != end; it.increment(ec))
            ++n;
        return n;
    }
    // True once every capture writer (a thread of its own) has ended.
    bool wait_writers_done() const {
        return poll_until([&] { return thread_count() <= threads_at_rest; }, 5s);
    }

    long threads_at_rest = 0;

    // The packet of the HADM procedure sent, if it reaches the engine.
    std::optional<Value> range(int conn_handle) {
        for (const std::string& text : procedure_texts(76, conn_handle)) p.back_end.send(text);
        const auto text = p.engine.receive(5s);
        if (!text) return std::nullopt;
        return parse_json(*text);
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
        return poll_until([&] { return csv_files().size() >= count; }, 60s);
    }
    // True once the proxy has reported something on standard error since err_lines_before.
    bool wait_reported(std::size_t err_lines_before) const {
        return poll_until([&] { return p.proxy->lines(Stream::err).size() > err_lines_before; }, 5s);
    }

};

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

TEST(FaultCapture, AFileNamedRawDataCostsTheCapturesOnly) {
    SavingProxy s;
    { std::ofstream(s.p.capture_folder()) << "not a folder"; }

    // The capture names cannot be made: the packets go out all the same, and
    // one line names the folder.
    const auto err_before = s.p.proxy->lines(Stream::err).size();
    ASSERT_TRUE(s.measure(1)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.range(1)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_reported(err_before)) << "the failed capture was not reported";
    EXPECT_NE(s.p.proxy->lines(Stream::err)[err_before].find(s.p.capture_folder().string()), std::string::npos)
        << s.p.proxy->transcript();
    EXPECT_TRUE(fs::is_regular_file(s.p.capture_folder()));

    // The record was discarded as after a capture that worked: the next
    // measurement holds its own chunk only, and is saved.
    fs::remove(s.p.capture_folder());
    const auto packet = s.measure(1);
    ASSERT_TRUE(packet) << s.p.proxy->transcript();
    EXPECT_EQ((*packet)["acc_data"]["rssi"].as_array().size(), 1u);
    ASSERT_TRUE(s.range(2)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_csv_files(3)) << s.p.proxy->transcript();
    EXPECT_EQ(s.capture_files().size(), 3u);  // AoA, whole table, subset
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
    const auto ranging = s.range(1);
    ASSERT_TRUE(ranging) << s.p.proxy->transcript();
    EXPECT_EQ((*ranging)["feature"], Value("hadm"));
    ASSERT_TRUE(s.wait_reported(err_before)) << "the failed capture was not reported";
    EXPECT_TRUE(s.capture_files().empty());

    // The next measurement and procedure are handled the same way: the proxy goes on.
    EXPECT_TRUE(s.measure(2));
    EXPECT_TRUE(s.range(2));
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

    // A full disk must not stop measuring nor ranging.
    const auto err_before = s.p.proxy->lines(Stream::err).size();
    ASSERT_TRUE(s.measure(1)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.range(1)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_reported(err_before)) << "the failed capture was not reported";
    ASSERT_TRUE(s.wait_writers_done());
    EXPECT_EQ(s.capture_files(), std::vector<fs::path>{filler}) << "a cut-short or temporary file was left behind";

    fs::remove(filler);
    ASSERT_TRUE(s.measure(2)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.range(2)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_csv_files(3)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_writers_done());
    const std::vector<fs::path> files = s.capture_files();
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::size_t> line_counts;
    for (const fs::path& f : files) line_counts.push_back(line_count(f));
    std::sort(line_counts.begin(), line_counts.end());
    EXPECT_EQ(line_counts, (std::vector<std::size_t>{1 + 9, 1 + 75, 1 + 76}));  // AoA, subset, whole table
}

// A proxy killed while it wrote leaves a hidden partial file. The first use
// of the folder removes those of processes no longer running, and never
// those of a live one.
TEST(FaultCapture, FirstUseRemovesThePartialFilesOfDeadProcessesOnly) {
    SavingProxy s;
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    fs::create_directories(s.p.capture_folder());
    const fs::path dead_part = s.p.capture_folder() / (".capture-" + std::to_string(dead) + "-0.part");
    const fs::path live_part = s.p.capture_folder() / (".capture-" + std::to_string(::getpid()) + "-0.part");
    for (const fs::path& part : {dead_part, live_part}) std::ofstream(part) << "cut short";

    ASSERT_TRUE(s.measure(1)) << s.p.proxy->transcript();
    ASSERT_TRUE(s.wait_csv_files(1)) << s.p.proxy->transcript();
    EXPECT_FALSE(fs::exists(dead_part));
    EXPECT_TRUE(fs::exists(live_part));
}

// A stop signal while captures keep coming: no capture starts any more, those
// under way are finished (or removed), and no partial file is left behind.
TEST(FaultCapture, AStopSignalDuringAStreamOfCapturesLeavesNoPartialFile) {
    SavingProxy s;
    // A table whose tones share one frequency: every analysis falls short,
    // and each message that changes a cell saves the whole table again.
    constexpr std::size_t rows = 16384;
    for (const char* role : {"HADM_INITIATOR", "HADM_REFLECTOR"}) {
        HadmMessage side;
        side.role = Value(role);
        side.samplesLength = Value(static_cast<std::int64_t>(rows));
        side.tones = make_tones(rows, [](std::size_t) { return Tone{}; });
        s.p.back_end.send(message_text(side));
    }
    for (int n = 0; n < 1000; ++n) {
        HadmMessage change;
        change.role = Value("HADM_REFLECTOR");
        change.offset = Value(5);
        Tone tone;
        tone.pkRssi = Value(-40 - n);
        change.tones = {tone};
        s.p.back_end.send(message_text(change));
    }
    ASSERT_TRUE(s.wait_csv_files(3)) << s.p.proxy->transcript();

    s.p.proxy->send_signal(SIGHUP);
    const auto status = s.p.proxy->wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited_with(128 + SIGHUP));
    const std::vector<fs::path> files = s.capture_files();
    const std::vector<fs::path> csv = s.csv_files();
    EXPECT_EQ(files.size(), csv.size()) << "a partial file was left behind";
    for (const fs::path& f : csv) EXPECT_EQ(line_count(f), 1 + rows) << f;
}

}  // namespace
}  // namespace webproxy::test
