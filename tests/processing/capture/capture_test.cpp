// The capture path: the AoA capture text, names made now and files written
// on capture writers, failures that cost the capture alone and are reported
// on a rate-limited line, and the leftovers of processes no longer running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/json_reader.hpp"
#include "processing/aoa_record.hpp"
#include "processing/capture/aoa_capture.hpp"
#include "processing/capture/capture_writers.hpp"
#include "tests/processing/capture/folder_names.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/line_log.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// An AoA packet of samples_length samples in chunks of 32, arriving in the
// given order of offsets. Sample n has i = n and q = -n / 2 (a real); the
// chunk that arrives k-th has rssi -40 - k, antenna 1 + k, slot_duration
// 100 + k, sample_rate 200 + k and filtering "f<k>".
Value aoa_packet(int samples_length, const std::vector<int>& arrival) {
    AccumulationRecord record;
    record.samplesLength = samples_length;
    for (std::size_t k = 0; k < arrival.size(); ++k) {
        const int offset = arrival[k];
        Array samples;
        for (int n = offset; n < std::min(offset + 32, samples_length); ++n) {
            Object sample;
            sample.set("i", Value(n));
            sample.set("q", Value(-n / 2.0));
            sample.set("extra", Value("x,y"));
            samples.emplace_back(std::move(sample));
        }
        record.rssi.emplace_back(-40 - static_cast<int>(k));
        record.antenna.emplace_back(1 + static_cast<int>(k));
        record.slot_duration.emplace_back(100 + static_cast<int>(k));
        record.sample_rate.emplace_back(200 + static_cast<int>(k));
        record.filtering.emplace_back("f" + std::to_string(k));
        record.offset_vs_samples.set(std::to_string(offset), Value(std::move(samples)));
    }
    Object packet;
    packet.set("feature", Value("aoa"));
    packet.set("identifier", Value("01:AB"));
    packet.set("connHandle", Value(3));
    packet.set("channel", Value(37));
    packet.set("acc_data", acc_data_of(std::move(record)));
    return Value(std::move(packet));
}

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back("UNTERMINATED:" + text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

const std::vector<int> kOutOfOrder = {32, 0, 64, 608, 96, 576, 128, 160, 544, 192, 512, 224,
                                      480, 256, 448, 288, 416, 320, 384, 352};

TEST(AoaCaptureText, MeasurementInChunksOutOfOrder) {
    const std::vector<std::string> lines = crlf_lines(aoa_capture_text(aoa_packet(624, kOutOfOrder)));
    ASSERT_EQ(lines.size(), 625u);
    EXPECT_EQ(lines[0], "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering");
    for (int n = 0; n < 624; ++n) {
        const std::string prefix = "0," + std::to_string(n) + ",";
        ASSERT_EQ(lines[n + 1].rfind(prefix, 0), 0u) << lines[n + 1];
    }
    // Offset 0 takes element 0 of the per-chunk arrays: those of the chunk that
    // arrived first, at offset 32.
    EXPECT_EQ(lines[1], "0,0,-40,1,37,0,0.0,100,200,f0");
    EXPECT_EQ(lines[2], "0,1,-40,1,37,1,-0.5,100,200,f0");
    EXPECT_EQ(lines[33], "0,32,-41,2,37,32,-16.0,101,201,f1");
    EXPECT_EQ(lines[65], "0,64,-42,3,37,64,-32.0,102,202,f2");
    // The last chunk holds 16 samples, numbered from its own offset.
    EXPECT_EQ(lines[609], "0,608,-59,20,37,608,-304.0,119,219,f19");
    EXPECT_EQ(lines[624], "0,623,-59,20,37,623,-311.5,119,219,f19");
}

TEST(AoaCaptureText, FieldsFollowTheFieldRules) {
    Value packet = aoa_packet(2, {0});
    packet.as_object().set("channel", Value("3,7"));
    Object& record = packet.as_object().find("acc_data")->as_object();
    record.find("rssi")->as_array()[0] = Value();
    record.find("filtering")->as_array()[0] = Value(true);
    record.find("sample_rate")->as_array()[0] = Value(1e-05);
    const std::string text = aoa_capture_text(packet);
    EXPECT_EQ(text, std::string(aoa_capture_header) + "0,0,,1,\"3,7\",0,0.0,100,1e-05,true\r\n" +
                        "0,1,,1,\"3,7\",1,-0.5,100,1e-05,true\r\n");
}

TEST(AoaCaptureText, ReadValuesKeepTheirKind) {
    const std::string text =
        R"({"channel": 37, "acc_data": {"rssi": [-55], "antenna": [6], "samplesLength": 2,
            "offset_vs_samples": {"0": [{"i": 12, "q": 12.0}, {"q": 1E2, "i": 1.50}]},
            "slot_duration": [-1], "sample_rate": [-1], "filtering": [-1]}})";
    const std::string expected = std::string(aoa_capture_header) + "0,0,-55,6,37,12,12.0,-1,-1,-1\r\n" +
                                 "0,1,-55,6,37,1.5,100.0,-1,-1,-1\r\n";
    EXPECT_EQ(aoa_capture_text(parse_json(text)), expected);
    // Samples kept written, as the router reads them, give the same lines.
    const std::string_view written_path[] = {"acc_data", "offset_vs_samples", "0"};
    const Value written = parse_json(text, written_path);
    ASSERT_TRUE(written["acc_data"]["offset_vs_samples"]["0"].is_written());
    EXPECT_EQ(aoa_capture_text(written), expected);
}

TEST(AoaCaptureText, DefectsAreJsonErrors) {
    Value no_q = aoa_packet(64, {0, 32});
    no_q.as_object().find("acc_data")->as_object().find("offset_vs_samples")->as_object().find("32")
        ->as_array()[3].as_object() = Object{};
    EXPECT_THROW(aoa_capture_text(no_q), JsonError);
    Value not_array = aoa_packet(64, {0, 32});
    *not_array.as_object().find("acc_data")->as_object().find("offset_vs_samples")->as_object().find("0") = Value(1);
    EXPECT_THROW(aoa_capture_text(not_array), JsonError);
    EXPECT_THROW(aoa_capture_text(aoa_packet(96, {0, 32})), JsonError);  // offset 64 missing
}

using test::names_in;
using test::read_file;

class CapturePath : public testing::Test {
protected:
    fs::path folder() const { return dir.path() / "raw_data"; }

    // Saves the AoA capture of packet with the announced count; waits for the writer.
    void save_aoa(const Value& packet, const Value& announced) {
        save_sample_to_csv(captures, Feature::aoa, packet["identifier"], announced, std::make_shared<const Value>(packet));
        ASSERT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
    }

    test::TempDir dir;
    test::LineLog errors;
    CaptureWriters writers{errors.sink(), std::chrono::milliseconds(0)};
    Captures captures{CaptureFolder{dir.path()}, writers};
};

TEST_F(CapturePath, AoaCaptureFileIsWrittenWholeWithoutALine) {
    const Value packet = aoa_packet(624, kOutOfOrder);
    save_aoa(packet, Value(624));
    const std::vector<std::string> names = names_in(folder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], testing::EndsWith("_rtls_aoa_624_raw_iq_samples_for_01ab.csv"));
    EXPECT_EQ(read_file(folder() / names[0]), aoa_capture_text(packet));
    EXPECT_TRUE(errors.lines().empty());
}

// Whatever fails, the capture alone is lost, with one line naming the file or
// the folder and the reason, and no partial file is left.
struct CaptureFailureCase {
    const char* name;
    // Saves one capture into folder in a way that fails.
    std::function<void(Captures& captures, const fs::path& folder)> save;
    const char* reason;             // in the line
    std::size_t header_only_files;  // files left, holding the header line only
};

void save_aoa_packet(Captures& captures, Value packet, const Value& announced) {
    const Value identifier = packet["identifier"];
    save_sample_to_csv(captures, Feature::aoa, identifier, announced, std::make_shared<const Value>(std::move(packet)));
}

class CaptureFailure : public CapturePath, public testing::WithParamInterface<CaptureFailureCase> {};

TEST_P(CaptureFailure, CostsTheCaptureAndIsOneLine) {
    const CaptureFailureCase& c = GetParam();
    c.save(captures, folder());
    ASSERT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
    const std::vector<std::string> lines = errors.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(folder().string()));
    EXPECT_THAT(lines[0], HasSubstr(c.reason));
    std::size_t header_only = 0;
    for (const std::string& name : names_in(folder())) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << "a partial file was left: " << name;
        if (read_file(folder() / name) == aoa_capture_header) ++header_only;
    }
    EXPECT_EQ(header_only, c.header_only_files);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CaptureFailure,
    testing::Values(
        CaptureFailureCase{"file_in_place_of_the_folder",
                           [](Captures& captures, const fs::path& folder) {
                               std::ofstream(folder) << "x";
                               save_aoa_packet(captures, aoa_packet(32, {0}), Value(32));
                           },
                           "cannot make the capture folder", 0},
        CaptureFailureCase{"name_too_long",  // a count text padded with spaces still converts to 32
                           [](Captures& captures, const fs::path&) {
                               save_aoa_packet(captures, aoa_packet(32, {0}), Value(std::string(300, ' ') + "32"));
                           },
                           "too long for a file name", 0},
        CaptureFailureCase{"file_that_cannot_be_written",
                           [](Captures& captures, const fs::path& folder) {
                               std::vector<CaptureFile> files;
                               files.push_back({Feature::hadm, Value(75), [folder] {
                                                    fs::remove_all(folder);  // gone between its name and its file
                                                    return CaptureText{"x", {}};
                                                }});
                               captures.save(Value("01:AB"), std::move(files));
                           },
                           "not written", 0},
        CaptureFailureCase{"lines_that_cannot_be_made",
                           [](Captures& captures, const fs::path&) {
                               Value packet = aoa_packet(64, {0, 32});
                               packet.as_object().find("acc_data")->as_object().find("offset_vs_samples")->as_object()
                                   .find("32")->as_array()[3].as_object() = Object{};  // a sample without q
                               save_aoa_packet(captures, std::move(packet), Value(64));
                           },
                           "holds only its header line", 1}),
    [](const testing::TestParamInfo<CaptureFailureCase>& info) { return std::string(info.param.name); });

TEST(CaptureReports, AtMostOneLinePerIntervalAndTheNextSaysHowManyWereLeftOut) {
    test::LineLog log;
    auto now = CaptureWriters::Clock::time_point{};
    CaptureWriters writers(log.sink(), std::chrono::seconds(10), [&now] { return now; });
    writers.report("first");
    now += std::chrono::seconds(3);
    writers.report("second");
    writers.report("third");
    now += std::chrono::seconds(7);
    writers.report("fourth");
    now += std::chrono::seconds(10);
    writers.report("fifth");
    EXPECT_THAT(log.lines(),
                testing::ElementsAre("first", "fourth (2 more capture failures not shown since the last line)", "fifth"));
}

// At the end of the process the writers under way finish within the grace,
// and no capture starts any more.
TEST_F(CapturePath, FinishingWaitsForTheWritersUnderWayAndStartsNoMore) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    writers.start([released] { released.wait(); });
    // Released once finish() has begun: from then on start() starts nothing,
    // which a start that leaves the count of running writers as it was shows
    // (the writers started before wait for the release like the first).
    std::thread releaser([&] {
        test::poll_until([&] {
            const int before = writers.running();
            writers.start([released] { released.wait(); });
            return writers.running() == before;
        });
        release.set_value();
    });
    {
        const auto ending = writers.finish(std::chrono::seconds(10));
        EXPECT_EQ(writers.running(), 0);
    }
    releaser.join();
    save_aoa(aoa_packet(32, {0}), Value(32));
    EXPECT_EQ(writers.running(), 0);
    EXPECT_FALSE(fs::exists(folder()) && !fs::is_empty(folder())) << "a capture started after the end";
}

// A process killed while writing leaves a hidden partial file; the first use
// of the folder removes those of processes no longer running only.
TEST_F(CapturePath, FirstUseRemovesThePartialFilesOfProcessesNoLongerRunning) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its pid names no process now
    fs::create_directories(folder());
    const std::string dead = ".capture-" + std::to_string(child) + "-0.part";
    const std::string live = ".capture-" + std::to_string(::getppid()) + "-3.part";
    const std::string own = ".capture-" + std::to_string(::getpid()) + "-7.part";
    const std::string other = ".capture-" + std::to_string(child) + "-x.part";  // not a name the proxy makes
    for (const std::string& name : {dead, live, own, other}) std::ofstream(folder() / name) << "cut short";

    save_aoa(aoa_packet(32, {0}), Value(32));
    std::vector<std::string> names = names_in(folder());
    std::erase_if(names, [](const std::string& n) { return n.ends_with(".csv"); });
    EXPECT_THAT(names, testing::UnorderedElementsAre(live, own, other));

    // Only the first use sweeps.
    std::ofstream(folder() / dead) << "cut short";
    save_aoa(aoa_packet(32, {0}), Value(32));
    EXPECT_TRUE(fs::exists(folder() / dead));
}

}  // namespace
}  // namespace webproxy
