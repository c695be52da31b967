// Capture folder and names, files written whole under names that never
// replace an earlier capture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats/json_reader.hpp"
#include "processing/capture/capture_files.hpp"
#include "tests/processing/capture/folder_names.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scoped_umask.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy {
namespace {

namespace fs = std::filesystem;

// Builds the time point from local calendar fields, so the expected stamps hold in whatever time
// zone the test runs. tm counts years from 1900 and months from 0, hence the two subtractions.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies; a fixed 0 could
    // shift the hour on a summer date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

using test::names_in;
using test::read_file;

// The members depend on each other in order of declaration: root_ reads temp_, and folder_ reads
// root_. Neither bin nor dir exists at the start, so making the capture folder has to make its
// parents as well.
class CaptureFiles : public testing::Test {
protected:
    test::TempDir temp_;
    fs::path root_ = temp_.path();
    CaptureFolder folder_{root_ / "bin" / "dir"};
};

TEST(CaptureNames, TimeStampIsLocalMonthDayYearHourMinuteSecond) {
    // Fields are padded with zeros to a fixed width: 03, 07, 2024, 14, 05 and 09 make 14
    // characters.
    EXPECT_EQ(get_date_time(local_time(2024, 3, 7, 14, 5, 9)), "03072024140509");
    EXPECT_EQ(get_date_time(local_time(2031, 12, 31, 0, 0, 0)), "12312031000000");
}

TEST(CaptureNames, FolderIsBesideTheExecutable) {
    // On Linux this link leads to the running binary, so the result does not depend on the working
    // directory.
    EXPECT_EQ(CaptureFolder::beside_executable().path(), fs::read_symlink("/proc/self/exe").parent_path() / "raw_data");
}

// A null feature selects the call that leaves feature and time to their defaults. Its stamp is
// then the current time, so file_name holds just the ending to compare.
struct NameCase {
    const char* name;
    Value identifier;
    Value count;
    const char* feature;
    const char* file_name;
};

class CaptureName : public CaptureFiles, public testing::WithParamInterface<NameCase> {};

TEST_P(CaptureName, IsMadeInTheFolder) {
    const NameCase& c = GetParam();
    const auto now = local_time(2024, 3, 7, 14, 5, 9);
    const fs::path name = c.feature ? get_csv_file_name_for(folder_, c.identifier, c.count, c.feature, now)
                                    : get_csv_file_name_for(folder_, c.identifier, c.count);
    if (c.feature) EXPECT_EQ(name.filename().string(), c.file_name);
    else EXPECT_THAT(name.filename().string(), testing::EndsWith(c.file_name));
    // Always directly in the capture folder, which now exists; no file is made.
    EXPECT_EQ(name.parent_path(), folder_.path());
    EXPECT_TRUE(fs::is_directory(folder_.path()));
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

// Colons vanish, while slashes, backslashes and control characters each become an underscore, so
// an identifier cannot lead out of the folder; dots stay. The count is written in its received
// form, 624.0 with its fraction. The text with controls is given its length of 10 because it
// contains a zero byte, and its literal is split so that the d is not read as part of the hex
// escape.
INSTANTIATE_TEST_SUITE_P(
    Names, CaptureName,
    testing::Values(
        NameCase{"address", Value("01:AB:23:CD:45:EF"), Value(624), "aoa",
                 "03072024140509_rtls_aoa_624_raw_iq_samples_for_01ab23cd45ef.csv"},
        NameCase{"double_colon", Value("AA::BB"), Value(624), "cl_aoa",
                 "03072024140509_rtls_cl_aoa_624_raw_iq_samples_for_aabb.csv"},
        NameCase{"real_count", Value("AA"), Value(624.0), "aoa", "03072024140509_rtls_aoa_624.0_raw_iq_samples_for_aa.csv"},
        NameCase{"text_count", Value("AA"), Value("624"), "aoa", "03072024140509_rtls_aoa_624_raw_iq_samples_for_aa.csv"},
        NameCase{"default_feature", Value("AA"), Value(75), nullptr, "_rtls_hadm_75_raw_iq_samples_for_aa.csv"},
        NameCase{"slashes_and_dots", Value("../../etc/Passwd"), Value(75), "hadm",
                 "03072024140509_rtls_hadm_75_raw_iq_samples_for_.._.._etc_passwd.csv"},
        NameCase{"only_dots", Value(".."), Value(1), "hadm", "03072024140509_rtls_hadm_1_raw_iq_samples_for_...csv"},
        NameCase{"backslash_and_controls", Value(std::string("a\\b\nc\x01\x7f" "d\0e", 10)), Value(1), "hadm",
                 "03072024140509_rtls_hadm_1_raw_iq_samples_for_a_b_c__d_e.csv"},
        // Full Unicode lower-casing with its context rules: a final capital sigma is a final small sigma.
        NameCase{"accented", Value("\xc3\x89" "coleAB"), Value(1), "hadm",
                 "03072024140509_rtls_hadm_1_raw_iq_samples_for_\xc3\xa9" "coleab.csv"},
        NameCase{"umlauts_and_final_sigma", Value("\xc3\x84\xc3\x96\xc3\x9c\xce\xa3\xce\x91:\xce\x9f\xce\xa3"),
                 Value(1), "hadm",
                 "03072024140509_rtls_hadm_1_raw_iq_samples_for_\xc3\xa4\xc3\xb6\xc3\xbc\xcf\x83\xce\xb1\xce\xbf\xcf\x82.csv"},
        NameCase{"dotted_capital_i", Value("\xc4\xb0X"), Value(1), "hadm",
                 "03072024140509_rtls_hadm_1_raw_iq_samples_for_i\xcc\x87x.csv"},
        NameCase{"count_with_separator", Value("AA"), Value("../x"), "hadm",
                 "03072024140509_rtls_hadm_.._x_raw_iq_samples_for_aa.csv"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureFiles, LongIdentifierIsCutOnACharacterBoundary) {
    std::string identifier;
    for (int i = 0; i < 200; ++i) identifier += "\xc3\xa9";  // 400 bytes
    const fs::path name = get_csv_file_name_for(folder_, Value(identifier), Value(624), "aoa");
    const std::string file_name = name.filename().string();
    // A file name may have 255 bytes on common Linux file systems. Keeping 5 free lets
    // write_capture_file add a number to a taken name without passing that limit.
    EXPECT_LE(file_name.size() + 5, 255u);  // room for "_NNNN"
    EXPECT_THAT(file_name, testing::EndsWith("\xc3\xa9.csv"));
    // The name can be created, also with a suffix.
    EXPECT_EQ(write_capture_file(name, "x").filename(), file_name);
    const std::string second = write_capture_file(name, "y").filename().string();
    EXPECT_THAT(second, testing::EndsWith("_1.csv"));
    EXPECT_EQ(read_file(name.parent_path() / second), "y");
}

// Unlike the count, which may be a number or a text, the identifier is not converted: a number or
// null throws.
TEST_F(CaptureFiles, IdentifierThatIsNotATextIsAnError) {
    EXPECT_THROW(get_csv_file_name_for(folder_, Value(12), Value(624), "aoa"), JsonError);
    EXPECT_THROW(get_csv_file_name_for(folder_, Value(), Value(624), "aoa"), JsonError);
}

TEST_F(CaptureFiles, FileInPlaceOfTheFolderIsAnError) {
    // The parent must exist, or the stream below could not create the file that blocks the folder.
    fs::create_directories(folder_.base_dir);
    std::ofstream(folder_.path()) << "not a folder";
    try {
        get_logging_file_path(folder_);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        // The message has to name the folder, since it is what tells an operator where the capture
        // failed.
        EXPECT_NE(std::string(e.what()).find("raw_data"), std::string::npos) << e.what();
    }
    EXPECT_THROW(get_csv_file_name_for(folder_, Value("AA"), Value(1), "aoa"), fs::filesystem_error);
}

TEST_F(CaptureFiles, ExistingFolderIsUsedAsItIs) {
    fs::create_directories(folder_.path());
    std::ofstream(folder_.path() / "earlier.csv") << "kept";
    EXPECT_EQ(get_logging_file_path(folder_), folder_.path());
    EXPECT_EQ(read_file(folder_.path() / "earlier.csv"), "kept");
}

// Captures are for the proxy's user and group, whatever umask it was started with.
TEST_F(CaptureFiles, FoldersAndFilesAreForOwnerAndGroupOnly) {
    fs::path written;
    {
        // With a umask of 0 no permission bit is masked out, so the modes checked below come from
        // the code itself. The block restores the earlier umask before the checks.
        const test::ScopedUmask open_to_all(0);
        written = write_capture_file(get_csv_file_name_for(folder_, Value("AA"), Value(1), "aoa"), "x");
    }
    EXPECT_EQ(fs::status(folder_.path()).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(folder_.base_dir).permissions(), fs::perms(0750)) << "a missing parent";
    EXPECT_EQ(fs::status(written).permissions(), fs::perms(0640));
}

TEST_F(CaptureFiles, TakenNameGetsANumberAndEarlierFilesStay) {
    const fs::path name = get_logging_file_path(folder_) / "capture.csv";
    // The returned path is the name really used, which differs from the requested one once that is
    // taken.
    EXPECT_EQ(write_capture_file(name, "first"), name);
    EXPECT_EQ(write_capture_file(name, "second"), folder_.path() / "capture_1.csv");
    EXPECT_EQ(write_capture_file(name, "third"), folder_.path() / "capture_2.csv");
    EXPECT_EQ(read_file(name), "first");
    EXPECT_EQ(read_file(folder_.path() / "capture_1.csv"), "second");
    EXPECT_EQ(read_file(folder_.path() / "capture_2.csv"), "third");
    // Nothing else is left behind.
    EXPECT_THAT(names_in(folder_.path()), testing::ElementsAre("capture.csv", "capture_1.csv", "capture_2.csv"));
}

TEST_F(CaptureFiles, RacingWritersEachLeaveAWholeFile) {
    const fs::path name = get_logging_file_path(folder_) / "race.csv";
    constexpr int kWriters = 8;
    constexpr int kRounds = 5;
    // Each of the 40 contents differs in length and closing number, even where the letter repeats
    // after 26, so a mixed, cut or lost file cannot pass for another one.
    std::vector<std::string> contents;
    for (int w = 0; w < kWriters * kRounds; ++w)
        contents.push_back(std::string(200000 + w, static_cast<char>('a' + w % 26)) + std::to_string(w));
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] { write_capture_file(name, contents[round * kWriters + w]); });
        for (auto& t : writers) t.join();
    }
    // Names depend on which writer wins, so contents are compared without regard to them. Equality
    // also rules out leftovers, as names_in lists partial files too and one would be an extra
    // element.
    std::multiset<std::string> found;
    for (const auto& file : names_in(folder_.path())) found.insert(read_file(folder_.path() / file));
    EXPECT_EQ(found, std::multiset<std::string>(contents.begin(), contents.end()));
}

TEST_F(CaptureFiles, UnwritableFolderIsAnErrorNamingIt) {
    // write_capture_file does not make the folder, unlike get_logging_file_path, so a missing
    // parent is enough to make it fail.
    const fs::path name = root_ / "missing" / "x.csv";
    try {
        write_capture_file(name, "x");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find((root_ / "missing").string()), std::string::npos) << e.what();
    }
}

// A process about to end removes the partial files of the captures it is
// still writing, and makes no new one while it holds the lock it was given:
// it leaves no partial file behind. Files of other processes stay.
TEST_F(CaptureFiles, AnEndingProcessRemovesItsOwnPartialFilesAndMakesNoNewOne) {
    const fs::path dir = get_logging_file_path(folder_);
    const std::string others = ".capture-1-0.part";
    std::ofstream(dir / others) << "another process's";
    // Held in an optional so that the test can end it by hand before the folder is listed for the
    // last time.
    std::optional<PartialFile> under_way(dir);  // a capture being written
    under_way->write("cut short");
    ASSERT_TRUE(fs::exists(under_way->path()));
    // Declared outside the block on purpose: the destructor of a future from std::async waits for
    // its task. Inside, it would be destroyed before ending and wait for a writer that ending
    // still holds off.
    std::future<fs::path> next;
    {
        // The returned object holds the lock until the block ends; dropping it at once would let
        // the writer below go ahead.
        const auto ending = remove_own_partial_files();
        EXPECT_THAT(names_in(dir), testing::ElementsAre(others));
        // The removal took the file away from under the object, so publishing must fail rather
        // than put an empty or cut capture under the final name.
        EXPECT_THROW(under_way->publish(dir / "late.csv"), std::runtime_error) << "its file is gone";
        next = std::async(std::launch::async, [&] { return write_capture_file(dir / "next.csv", "whole"); });
        EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "held off";
        EXPECT_THAT(names_in(dir), testing::ElementsAre(others));
    }
    // Let go (only a test does): the held-off capture goes ahead.
    under_way.reset();
    // get waits for the writer and would rethrow its error, so the listing after it sees the
    // finished file.
    EXPECT_EQ(next.get(), dir / "next.csv");
    EXPECT_THAT(names_in(dir), testing::ElementsAre(others, "next.csv"));
}

}  // namespace
}  // namespace webproxy
