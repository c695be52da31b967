// Capture folder and names, files written whole under names that never
// replace an earlier capture, and the AoA capture file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/capture_files.hpp"
#include "formats/json_reader.hpp"

namespace webproxy {
namespace {

namespace fs = std::filesystem;

// Follows a capture from its name to its bytes on disk: a name is made from identifier, count,
// feature and time, a text is built from an AoA packet, and the text is written under the first
// free name. Tests that write files share a fixture with a temporary directory of their own, in
// which the capture folder does not exist at first. Packets come from aoa_packet, whose numbers
// encode the sample and the arrival position, so an expected line can be worked out by hand.
// Failures are checked at two levels: the lower functions throw, while save_sample_to_csv reports
// on standard error.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime find out whether daylight saving time holds at that date; a
    // fixed 0 would move summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // The order of a directory_iterator is unspecified, so the names are sorted to make
    // comparisons with a fixed list repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a fresh root_ and a folder_ two levels below it. Neither level is created here,
// so a test that needs the folder has to make it or have the code under test make it.
class CaptureFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::path(testing::TempDir()) / "capture-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, which is why it gets the
        // string's own writable buffer. If it fails, googletest skips the test body but still runs
        // TearDown, with root_ empty.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        folder_ = CaptureFolder{root_ / "bin" / "dir"};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    CaptureFolder folder_;
};

// The month comes first and the year third: 03 07 2024 14 05 09. Names therefore do not sort by
// date across years.
TEST(CaptureNames, TimeStampIsLocalMonthDayYearHourMinuteSecond) {
    EXPECT_EQ(get_date_time(local_time(2024, 3, 7, 14, 5, 9)), "03072024140509");
    EXPECT_EQ(get_date_time(local_time(2031, 12, 31, 0, 0, 0)), "12312031000000");
}

TEST(CaptureNames, FolderIsBesideTheExecutable) {
    // On Linux this link leads to the running program, here the test binary, so the expected
    // folder is found without the code under test.
    EXPECT_EQ(CaptureFolder::beside_executable().path(), fs::read_symlink("/proc/self/exe").parent_path() / "raw_data");
}

struct NameCase {
    const char* name;
    Value identifier;
    Value count;
    // Null means that the call leaves out both the feature and the time, which tests the defaults.
    const char* feature;
    // The whole file name, or only its ending when feature is null.
    const char* file_name;
};

// Built on the fixture so that each case starts without a capture folder, which the test body
// relies on when it expects the folder to be made and empty.
class CaptureName : public CaptureFiles, public testing::WithParamInterface<NameCase> {};

TEST_P(CaptureName, IsMadeInTheFolder) {
    const NameCase& c = GetParam();
    const auto now = local_time(2024, 3, 7, 14, 5, 9);
    const fs::path name = c.feature ? get_csv_file_name_for(folder_, c.identifier, c.count, c.feature, now)
                                    : get_csv_file_name_for(folder_, c.identifier, c.count);
    // With the time left to its default the stamp cannot be known beforehand, so only the part
    // after it is compared.
    if (c.feature) EXPECT_EQ(name.filename().string(), c.file_name);
    else EXPECT_THAT(name.filename().string(), testing::EndsWith(c.file_name));
    // Always directly in the capture folder, which now exists; no file is made.
    EXPECT_EQ(name.parent_path(), folder_.path());
    EXPECT_TRUE(fs::is_directory(folder_.path()));
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

// Colons are dropped, while a slash, a backslash or a control byte each becomes one underscore;
// dots stay. Only ASCII letters are lowered: in the non-ASCII case T becomes t and the capital
// letter before it stays. In the case with controls, the literal is split after \x7f because the d
// would otherwise be read as a further hex digit, and the length 10 is given because the text
// contains a NUL.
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
        NameCase{"non_ascii_kept", Value("\xc3\x89T\xc3\xa9"), Value(1), "hadm",
                 "03072024140509_rtls_hadm_1_raw_iq_samples_for_\xc3\x89t\xc3\xa9.csv"},
        NameCase{"count_with_separator", Value("AA"), Value("../x"), "hadm",
                 "03072024140509_rtls_hadm_.._x_raw_iq_samples_for_aa.csv"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureFiles, LongIdentifierIsCutOnACharacterBoundary) {
    std::string identifier;
    for (int i = 0; i < 200; ++i) identifier += "\xc3\xa9";  // 400 bytes
    const fs::path name = get_csv_file_name_for(folder_, Value(identifier), Value(624), "aoa");
    const std::string file_name = name.filename().string();
    // Linux file systems commonly limit a name to 255 bytes, so the cut has to leave five for the
    // number that write_capture_file may add.
    EXPECT_LE(file_name.size() + 5, 255u);  // room for "_NNNN"
    // Each character is two bytes long, so a cut at an odd place would leave half of one before
    // the extension.
    EXPECT_THAT(file_name, testing::EndsWith("\xc3\xa9.csv"));
    // The name can be created, also with a suffix.
    EXPECT_EQ(write_capture_file(name, "x").filename(), file_name);
    const std::string second = write_capture_file(name, "y").filename().string();
    EXPECT_THAT(second, testing::EndsWith("_1.csv"));
    EXPECT_EQ(read_file(name.parent_path() / second), "y");
}

// Neither a number nor a null is turned into text for the identifier, though a number is accepted
// as the count.
TEST_F(CaptureFiles, IdentifierThatIsNotATextIsAnError) {
    EXPECT_THROW(get_csv_file_name_for(folder_, Value(12), Value(624), "aoa"), JsonError);
    EXPECT_THROW(get_csv_file_name_for(folder_, Value(), Value(624), "aoa"), JsonError);
}

TEST_F(CaptureFiles, FileInPlaceOfTheFolderIsAnError) {
    // An ofstream creates no directories, so the parents are made first; the plain file then takes
    // the place of the folder.
    fs::create_directories(folder_.base_dir);
    std::ofstream(folder_.path()) << "not a folder";
    try {
        get_logging_file_path(folder_);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("raw_data"), std::string::npos) << e.what();
    }
    // The error also passes through the function that makes names, so no name is returned for a
    // folder that cannot exist.
    EXPECT_THROW(get_csv_file_name_for(folder_, Value("AA"), Value(1), "aoa"), fs::filesystem_error);
}

TEST_F(CaptureFiles, ExistingFolderIsUsedAsItIs) {
    fs::create_directories(folder_.path());
    std::ofstream(folder_.path() / "earlier.csv") << "kept";
    EXPECT_EQ(get_logging_file_path(folder_), folder_.path());
    EXPECT_EQ(read_file(folder_.path() / "earlier.csv"), "kept");
}

// The number is added to the name asked for, not to the last one used: the third file is
// capture_2.csv, not capture_1_1.csv.
TEST_F(CaptureFiles, TakenNameGetsANumberAndEarlierFilesStay) {
    const fs::path name = get_logging_file_path(folder_) / "capture.csv";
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
    std::vector<std::string> contents;
    // Each of the 40 contents differs from the others in length and in the number at its end, so a
    // file that is cut, mixed or overwritten matches none of them. Number 26 starts with the
    // letter a again, like number 0, but is longer.
    for (int w = 0; w < kWriters * kRounds; ++w)
        contents.push_back(std::string(200000 + w, static_cast<char>('a' + w % 26)) + std::to_string(w));
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> writers;
        // The index is captured by value because the loop goes on while the thread runs. The
        // contents are shared by reference, which holds because no thread changes them.
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] { write_capture_file(name, contents[round * kWriters + w]); });
        // Joining ends a round before the next begins, so later rounds race for numbered names
        // while the earlier ones are already taken.
        for (auto& t : writers) t.join();
    }
    // Which writer gets which name is left open, so only the contents are compared. The multiset
    // counts repeats, and because every name in the folder is read, a leftover partial file would
    // show as well.
    std::multiset<std::string> found;
    for (const auto& file : names_in(folder_.path())) found.insert(read_file(folder_.path() / file));
    EXPECT_EQ(found, std::multiset<std::string>(contents.begin(), contents.end()));
}

// The writer does not create a missing folder, unlike the functions that make names.
TEST_F(CaptureFiles, UnwritableFolderIsAnErrorNamingIt) {
    const fs::path name = root_ / "missing" / "x.csv";
    try {
        write_capture_file(name, "x");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find((root_ / "missing").string()), std::string::npos) << e.what();
    }
}

// An AoA packet of samples_length samples in chunks of 32, arriving in the
// given order of offsets. Sample n has i = n and q = -n / 2 (a real); the
// chunk that arrives k-th has rssi -40 - k, antenna 1 + k, slot_duration
// 100 + k, sample_rate 200 + k and filtering "f<k>".
Value aoa_packet(int samples_length, const std::vector<int>& arrival) {
    Object record;
    Array rssi, antenna, slot_duration, sample_rate, filtering;
    Object chunks;
    // The per-chunk arrays grow in order of arrival while the samples are stored under their
    // offset. With arrival {32, 0}, element 0 of rssi belongs to the chunk at offset 32.
    for (std::size_t k = 0; k < arrival.size(); ++k) {
        const int offset = arrival[k];
        Array samples;
        // The upper bound shortens the last chunk: with 624 samples, offset 608 gets samples 608
        // to 623, which is 16.
        for (int n = offset; n < std::min(offset + 32, samples_length); ++n) {
            Object sample;
            sample.set("i", Value(n));
            // The minus applies to the integer before the division, so sample 0 gives 0.0 and not
            // -0.0, as the expected lines require.
            sample.set("q", Value(-n / 2.0));
            // A member that has no column; its comma would upset the expected lines if it were
            // written.
            sample.set("extra", Value("x,y"));
            samples.emplace_back(std::move(sample));
        }
        rssi.emplace_back(-40 - static_cast<int>(k));
        antenna.emplace_back(1 + static_cast<int>(k));
        slot_duration.emplace_back(100 + static_cast<int>(k));
        sample_rate.emplace_back(200 + static_cast<int>(k));
        filtering.emplace_back("f" + std::to_string(k));
        chunks.set(std::to_string(offset), Value(std::move(samples)));
    }
    record.set("rssi", Value(std::move(rssi)));
    record.set("antenna", Value(std::move(antenna)));
    record.set("samplesLength", Value(samples_length));
    record.set("offset_vs_samples", Value(std::move(chunks)));
    record.set("slot_duration", Value(std::move(slot_duration)));
    record.set("sample_rate", Value(std::move(sample_rate)));
    record.set("filtering", Value(std::move(filtering)));
    Object packet;
    packet.set("feature", Value("aoa"));
    packet.set("identifier", Value("01:AB"));
    packet.set("connHandle", Value(3));
    packet.set("channel", Value(37));
    packet.set("acc_data", Value(std::move(record)));
    return Value(std::move(packet));
}

// Splits at CRLF only, so a lone line feed stays inside its line and makes a comparison fail. The
// CRLF at the end adds no empty line.
std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // The mark keeps a last line without its CRLF from passing for a correct one.
            lines.push_back("UNTERMINATED:" + text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Each multiple of 32 from 0 to 608 appears once, 20 chunks for 624 samples. Offset 32 comes first
// so that arrival order and offset order differ from the very first element.
const std::vector<int> kOutOfOrder = {32, 0, 64, 608, 96, 576, 128, 160, 544, 192, 512, 224,
                                      480, 256, 448, 288, 416, 320, 384, 352};

TEST(AoaCaptureText, MeasurementInChunksOutOfOrder) {
    const std::vector<std::string> lines = crlf_lines(aoa_capture_text(aoa_packet(624, kOutOfOrder)));
    // One header and 624 samples; a fatal check, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 625u);
    EXPECT_EQ(lines[0], "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering");
    for (int n = 0; n < 624; ++n) {
        const std::string prefix = "0," + std::to_string(n) + ",";
        // rfind with position 0 tests whether the line starts with the prefix. The comma ending
        // the prefix keeps sample 1 from matching sample 10.
        ASSERT_EQ(lines[n + 1].rfind(prefix, 0), 0u) << lines[n + 1];
    }
    // Offset 0 takes element 0 of the per-chunk arrays: those of the chunk that
    // arrived first, at offset 32.
    EXPECT_EQ(lines[1], "0,0,-40,1,37,0,0.0,100,200,f0");
    EXPECT_EQ(lines[2], "0,1,-40,1,37,1,-0.5,100,200,f0");
    // The array element follows from the offset, 32 / 32 = 1, hence rssi -40 - 1 = -41 and
    // filtering f1, although this chunk arrived first.
    EXPECT_EQ(lines[33], "0,32,-41,2,37,32,-16.0,101,201,f1");
    EXPECT_EQ(lines[65], "0,64,-42,3,37,64,-32.0,102,202,f2");
    // The last chunk holds 16 samples, numbered from its own offset.
    EXPECT_EQ(lines[609], "0,608,-59,20,37,608,-304.0,119,219,f19");
    // 608 / 32 = 19 gives rssi -40 - 19 = -59, and q is -623 / 2 = -311.5.
    EXPECT_EQ(lines[624], "0,623,-59,20,37,623,-311.5,119,219,f19");
}

// A null leaves its field empty, a text with a comma is put in quotes, a boolean is written as a
// word and a small real in exponent form.
TEST(AoaCaptureText, FieldsFollowTheFieldRules) {
    Value packet = aoa_packet(2, {0});
    packet.as_object().set("channel", Value("3,7"));
    Object& record = packet.as_object().find("acc_data")->as_object();
    record.find("rssi")->as_array()[0] = Value();
    record.find("filtering")->as_array()[0] = Value(true);
    record.find("sample_rate")->as_array()[0] = Value(1e-05);
    const std::string text = aoa_capture_text(packet);
    EXPECT_EQ(text, std::string(kAoaCaptureHeader) + "0,0,,1,\"3,7\",0,0.0,100,1e-05,true\r\n" +
                        "0,1,,1,\"3,7\",1,-0.5,100,1e-05,true\r\n");
}

TEST(AoaCaptureText, ReadValuesKeepTheirKind) {
    const Value packet = parse_json(
        R"({"channel": 37, "acc_data": {"rssi": [-55], "antenna": [6], "samplesLength": 2,
            "offset_vs_samples": {"0": [{"i": 12, "q": 12.0}, {"q": 1E2, "i": 1.50}]},
            "slot_duration": [-1], "sample_rate": [-1], "filtering": [-1]}})");
    EXPECT_EQ(aoa_capture_text(packet), std::string(kAoaCaptureHeader) + "0,0,-55,6,37,12,12.0,-1,-1,-1\r\n" +
                                            "0,1,-55,6,37,1.5,100.0,-1,-1,-1\r\n");
}

TEST(AoaCaptureText, DefectsAreJsonErrors) {
    Value no_q = aoa_packet(64, {0, 32});
    // Index 3 in the chunk at offset 32 is sample 35; it becomes an object without members.
    no_q.as_object().find("acc_data")->as_object().find("offset_vs_samples")->as_object().find("32")
        ->as_array()[3].as_object() = Object{};
    EXPECT_THROW(aoa_capture_text(no_q), JsonError);
    Value not_array = aoa_packet(64, {0, 32});
    *not_array.as_object().find("acc_data")->as_object().find("offset_vs_samples")->as_object().find("0") = Value(1);
    EXPECT_THROW(aoa_capture_text(not_array), JsonError);
    EXPECT_THROW(aoa_capture_text(aoa_packet(96, {0, 32})), JsonError);  // offset 64 missing
}

TEST_F(CaptureFiles, SavedAoaCaptureFileIsWhole) {
    const Value packet = aoa_packet(624, kOutOfOrder);
    const fs::path name = get_csv_file_name_for(folder_, packet["identifier"], Value(624), "aoa");
    testing::internal::CaptureStderr();
    save_sample_to_csv(name, packet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Expects the file to hold the same bytes as the text function returns, so the line tests
    // above also cover what is saved.
    EXPECT_EQ(read_file(name), aoa_capture_text(packet));
}

TEST_F(CaptureFiles, SampleWithoutQLeavesTheHeaderAndOneLine) {
    Value packet = aoa_packet(64, {0, 32});
    packet.as_object().find("acc_data")->as_object().find("offset_vs_samples")->as_object().find("32")
        ->as_array()[3].as_object() = Object{};
    const fs::path name = get_logging_file_path(folder_) / "cut.csv";
    testing::internal::CaptureStderr();
    save_sample_to_csv(name, packet);
    const std::string err = testing::internal::GetCapturedStderr();
    // The 35 samples before the defective one are not written either: the file holds the header
    // alone, not a part of the capture that could be taken for a whole one.
    EXPECT_EQ(read_file(name), kAoaCaptureHeader);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, testing::HasSubstr(name.string()));
}

// The failure does not leave save_sample_to_csv as an exception; it becomes one line on standard
// error that names the file.
TEST_F(CaptureFiles, UnwritableCaptureIsReportedOnOneLine) {
    const fs::path name = root_ / "missing" / "x.csv";
    testing::internal::CaptureStderr();
    save_sample_to_csv(name, aoa_packet(32, {0}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, testing::HasSubstr(name.string()));
    // Reporting the failure must not create the missing folder as a side effect.
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace webproxy
