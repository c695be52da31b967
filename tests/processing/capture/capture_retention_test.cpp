// The capture folder's account and limit: what is counted, what is removed
// and in which order, and that nothing else in the folder is touched.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "processing/capture/capture_retention.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy::test {
namespace {

namespace fs = std::filesystem;

// A capture file's name, the n-th of a run.
std::string capture_name(int n) {
    return "0307202414050" + std::to_string(n % 10) + "_rtls_aoa_624_raw_iq_samples_for_dev" + std::to_string(n) +
           ".csv";
}

// Writes a capture file of the given size, changed the given seconds ago.
fs::path write_capture(const TempDir& dir, const std::string& name, std::size_t bytes, int seconds_ago = 0) {
    const fs::path path = dir.write_file(name, std::string(bytes, 'x'));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    return path;
}

// Publishes the n-th capture of a run as the capture writers do.
void publish(CaptureRetention& retention, const TempDir& dir, int n, std::size_t bytes) {
    CaptureRoom room(&retention, bytes);
    room.published(write_capture(dir, capture_name(n), bytes));
}

std::uintmax_t capture_bytes(const fs::path& dir) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find("_raw_iq_samples_for_") != std::string::npos &&
            entry.is_regular_file() && !entry.is_symlink())
            bytes += entry.file_size();
    return bytes;
}

TEST(CaptureRetention, TheCountTakesOnlyCaptureFilesAndTheOldestGoFirst) {
    TempDir dir;
    // Names do not sort by time (month first): the time of change decides.
    const fs::path oldest = write_capture(dir, "12312023235959_rtls_hadm_75_raw_iq_samples_for_a.csv", 100, 300);
    const fs::path middle = write_capture(dir, "01012024000000_rtls_cl_aoa_624_raw_iq_samples_for_b_1.csv", 100, 200);
    const fs::path newest = write_capture(dir, "01012024000001_rtls_aoa_624_raw_iq_samples_for_c.csv", 100, 100);
    // Never counted, never touched.
    const std::vector<fs::path> others = {
        write_capture(dir, "notes.txt", 1000, 400),
        write_capture(dir, ".capture-1-1.part", 1000, 400),
        write_capture(dir, "03072024140509_rtls_aoa_624_raw_iq_samples_for_d.csv.bak", 1000, 400),
        write_capture(dir, "0307202414050_rtls_aoa_624_raw_iq_samples_for_e.csv", 1000, 400),
        write_capture(dir, "03072024140509_rtls_raw_iq_samples_for_f.csv", 1000, 400),
    };
    fs::create_directory(dir / "03072024140509_rtls_aoa_1_raw_iq_samples_for_dir.csv");
    fs::create_symlink(others[0], dir / "03072024140509_rtls_aoa_1_raw_iq_samples_for_link.csv");

    std::vector<std::string> lines;
    CaptureRetention retention(dir.path(), 250, nullptr, [&lines](std::string line) { lines.push_back(line); });
    retention.seed();
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(middle));
    EXPECT_TRUE(fs::exists(newest));
    for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other;
    EXPECT_TRUE(fs::is_directory(dir / "03072024140509_rtls_aoa_1_raw_iq_samples_for_dir.csv"));
    EXPECT_TRUE(fs::is_symlink(dir / "03072024140509_rtls_aoa_1_raw_iq_samples_for_link.csv"));
    EXPECT_EQ(retention.level().bytes, 200u);
    EXPECT_EQ(retention.level().files, 2u);
    EXPECT_GT(retention.level().free_bytes, 0u);
    EXPECT_EQ(retention.removed(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{"Capture folder " + dir.path().string() +
                                               " reached its limit of 250 bytes: the oldest capture files are "
                                               "removed from now on"}));

    // Without a limit the files are only counted.
    CaptureRetention counting(dir.path(), std::nullopt);
    counting.seed();
    EXPECT_EQ(counting.level().files, 2u);
    EXPECT_EQ(counting.removed(), 0u);
}

// Room is made before each file is published: the files never take more
// than the limit, the newest stay, and room not used is given back.
TEST(CaptureRetention, RoomIsMadeBeforeEachCaptureOldestFirst) {
    TempDir dir;
    CaptureRetention retention(dir.path(), 300, nullptr, [](std::string) {});
    retention.seed();
    for (int n = 0; n < 10; ++n) {
        publish(retention, dir, n, 100);
        EXPECT_LE(capture_bytes(dir.path()), 300u) << "after capture " << n;
    }
    EXPECT_EQ(retention.removed(), 7u);
    for (int n = 7; n < 10; ++n) EXPECT_TRUE(fs::exists(dir / capture_name(n))) << n;
    {
        CaptureRoom given_back(&retention, 300);  // a capture that fails: its room comes back
    }
    EXPECT_EQ(retention.removed(), 10u);
    publish(retention, dir, 10, 100);
    EXPECT_EQ(retention.level().files, 1u);
    EXPECT_EQ(retention.removed(), 10u) << "room given back is not made again";

    // A capture larger than the limit stays until the next one.
    publish(retention, dir, 11, 400);
    EXPECT_TRUE(fs::exists(dir / capture_name(11)));
    EXPECT_EQ(retention.level().bytes, 400u);
    publish(retention, dir, 12, 100);
    EXPECT_FALSE(fs::exists(dir / capture_name(11)));
    EXPECT_EQ(retention.level().bytes, 100u);
}

// The count runs while captures are published: one published before the
// folder has been read is both in the folder and told, and counts once.
TEST(CaptureRetention, ACapturePublishedWhileTheFolderIsCountedCountsOnce) {
    TempDir dir;
    CaptureRetention retention(dir.path(), 1000, nullptr, [](std::string) {});
    publish(retention, dir, 0, 100);
    retention.seed();
    publish(retention, dir, 1, 100);
    EXPECT_EQ(retention.level().files, 2u);
    EXPECT_EQ(retention.level().bytes, 200u);
}

}  // namespace
}  // namespace webproxy::test
