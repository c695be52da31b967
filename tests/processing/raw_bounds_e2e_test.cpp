// What one raw result may cost, through the running proxy: a raw result above
// 16 MiB is not read, and HADM tones at offsets beyond the largest tone table
// are refused with the table left as it was.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "formats/json_reader.hpp"
#include "processing/router.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

// A sanitized proxy on a loaded machine takes tens of seconds over texts of
// many mebibytes; each wait ends as soon as what it waits for comes.
constexpr auto large_work = 120s;

TEST(RawBoundsEndToEnd, ARawResultAboveSixteenMebibytesIsNotReadWhilePlainTextsOfThatSizeAreRelayed) {
    RunningProxy proxy;
    TestFrontEnd front_end = proxy.connect_front_end();
    const std::string chunk = chunk_text(Chunk{});
    // Padding after the document: still one readable JSON document.
    std::string raw = chunk + std::string(Router::max_raw_result_size + 1 - chunk.size(), ' ');
    std::string plain = raw;
    plain.replace(plain.find("RESULT_RAW"), 10, "RESULT_ROW");

    proxy.back_end.send(raw);
    proxy.back_end.send(plain);
    proxy.back_end.send("next");
    const std::optional<std::string> relayed = front_end.receive(large_work);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->size(), plain.size());
    EXPECT_EQ(front_end.receive(large_work), "next");
    EXPECT_TRUE(proxy.proxy->wait_for_line("Rrror parsing msg", 5s, Stream::out)) << proxy.proxy->transcript();
    EXPECT_EQ(proxy.proxy->count_lines("Rrror parsing msg"), 1u);
    EXPECT_TRUE(proxy.proxy->running());
}

// A raw result of about size bytes whose payload holds copies of unit.
std::string raw_result_of(const std::string& unit, std::size_t size) {
    std::string text = R"({"identifier": "x", "message": {"type": "RTLS_CMD_HADM_RESULT_RAW", "payload": {"pad": [)";
    const std::string end = unit + "]}}}";
    while (text.size() + unit.size() + 1 + end.size() <= size) text += unit + ",";
    return text + end;
}

// What one large raw result costs in memory: its values are bounded by its
// size whatever their shape (deeply nested arrays take 32 times their text),
// and what it took is given back once it is gone. Resident memory says
// nothing under the sanitizers' allocators: only a normal proxy is checked.
TEST(RawBoundsEndToEnd, ALargeRawResultTakesABoundedPeakAndGivesItBack) {
    RunningProxy proxy;
    const long before = proxy.proxy->memory_kib("VmRSS");
    proxy.back_end.send(raw_result_of(std::string(500, '[') + "1" + std::string(500, ']'), Router::max_raw_result_size));
    EXPECT_TRUE(proxy.proxy->wait_for_line("Rrror parsing msg", large_work, Stream::out)) << proxy.proxy->transcript();
    // Read whole (its values take about 5 times its text), then given back.
    proxy.back_end.send(raw_result_of(R"("twenty characters..")", Router::max_raw_result_size));
    EXPECT_TRUE(proxy.proxy->wait_for_line("Raise Error : missing member 'connHandle'", large_work, Stream::out))
        << proxy.proxy->transcript();
    if (sanitized_proxy()) {
        testing::Test::RecordProperty("peak_growth_kib", std::to_string(proxy.proxy->memory_kib("VmHWM") - before));
    } else {
        constexpr long text_kib = Router::max_raw_result_size / 1024;
        ASSERT_GT(before, 0);
        EXPECT_LT(proxy.proxy->memory_kib("VmHWM") - before, 16 * text_kib) << "the peak stays near 8 times the text";
        EXPECT_LT(proxy.proxy->memory_kib("VmRSS") - before, 2 * text_kib) << "what it took is given back";
    }
}

// One side's HADM raw result with tones offset .. offset + count - 1 (tone
// antenna configuration 0: one path).
std::string hadm_result(const char* role, int offset, int count, int samples_length, int pk_rssi = -50,
                        const Value& status = Value("PACKET_CORRECTLY_RECEIVED")) {
    HadmMessage m;
    m.role = Value(role);
    m.connHandle = Value(3);
    m.offset = Value(offset);
    m.samplesLength = Value(samples_length);
    Tone tone{Value(2402), status, Value(pk_rssi), Value(1200), Value(0), Value(0), {{Value(1), Value(2)}}, {}};
    m.tones.assign(static_cast<std::size_t>(count), tone);
    return message_text(m);
}

std::string hadm_configuration(const char* save) { return configuration_text({hadm_section("0", save)}); }

const std::string hadm_enable_ack = flat_enable_ack("RTLS_CMD_HADM_ENABLE");
constexpr const char* shortfall_line = "Couldn't get subset of 75 samples for Vennic analyze";

TEST(RawBoundsEndToEnd, HadmTonesBeyondTheLargestTableAreRefusedAndTheTableStaysAsItWas) {
    RunningProxy proxy({hadm_configuration("no")});
    proxy.back_end.send(hadm_enable_ack);
    proxy.back_end.send(hadm_result("HADM_INITIATOR", 0, 2, 2));
    // 65,535 more rows on a table of 2: one beyond the largest table.
    proxy.back_end.send(hadm_result("HADM_INITIATOR", 2, 65535, 2));
    // Completes the table of 2 rows, and only that one.
    proxy.back_end.send(hadm_result("HADM_REFLECTOR", 0, 2, 2));

    EXPECT_TRUE(proxy.proxy->wait_for_line("beyond its largest size (65536 rows)", large_work, Stream::out))
        << proxy.proxy->transcript();
    EXPECT_TRUE(proxy.proxy->wait_for_line(shortfall_line, large_work, Stream::out)) << proxy.proxy->transcript();
    EXPECT_TRUE(proxy.proxy->running());
}

// Arrays of about a mebibyte of text in all that take about 8 MiB once read
// (in arrays of a thousand, so that reading takes little more).
std::string large_array() {
    std::string inner = "[0";
    for (int n = 1; n < 1024; ++n) inner += ",0";
    inner += "]";
    std::string text = "[" + inner;
    for (int n = 1; n < 512; ++n) text += "," + inner;
    return text + "]";
}

// Chunks whose records stay open take the records that waited longest out
// when they would pass the budget of open AoA and CL AoA records.
TEST(RawBoundsEndToEnd, OpenAoaRecordsStayWithinTheirBudget) {
    RunningProxy proxy;
    proxy.back_end.send(chunk_text(measurement_chunk(Chunk{}, 0)));  // handle 1, waits for its other chunks
    Chunk large = measurement_chunk(Chunk{}, 0);
    large.rssi = large_array();
    for (int handle = 100; handle < 109; ++handle) {
        large.handle = std::to_string(handle);
        proxy.back_end.send(chunk_text(large));
    }
    // The rest of handle 1's measurement does not complete it: its first chunk went.
    for (int k = 1; k < 20; ++k) proxy.back_end.send(chunk_text(measurement_chunk(Chunk{}, k)));
    Chunk whole;
    whole.handle = "2";
    for (int k = 0; k < 20; ++k) proxy.back_end.send(chunk_text(measurement_chunk(whole, k)));

    const std::optional<std::string> packet = proxy.engine.receive(large_work);
    ASSERT_TRUE(packet) << proxy.proxy->transcript();
    EXPECT_EQ(parse_json(*packet)["connHandle"], Value(2));
    EXPECT_TRUE(proxy.proxy->wait_for_line("Open aoa record discarded", 5s, Stream::err)) << proxy.proxy->transcript();
    EXPECT_EQ(proxy.proxy->count_lines("Raise Error"), 0u);
}

// A message that would take the values of the HADM tone table beyond their
// budget is refused, and the table stays as it was: smaller values are taken.
TEST(RawBoundsEndToEnd, TheValuesOfTheHadmTableStayWithinTheirBudget) {
    RunningProxy proxy({hadm_configuration("no")});
    proxy.back_end.send(hadm_enable_ack);
    const Value status = parse_json(large_array());
    for (int offset = 0; offset < 9; ++offset)
        proxy.back_end.send(hadm_result("HADM_INITIATOR", offset, 1, 9, -50, status));
    EXPECT_TRUE(proxy.proxy->wait_for_line("beyond its largest size (64 MiB of values)", large_work, Stream::out))
        << proxy.proxy->transcript();
    proxy.back_end.send(hadm_result("HADM_INITIATOR", 0, 9, 9));
    proxy.back_end.send(hadm_result("HADM_REFLECTOR", 0, 9, 9));
    EXPECT_TRUE(proxy.proxy->wait_for_line(shortfall_line, large_work, Stream::out)) << proxy.proxy->transcript();
}

// A complete table that cannot give 75 tones stays. A message that changes
// nothing in it gives the same line again without the table being analysed
// or saved again; one that changes a cell has it analysed and saved again.
TEST(RawBoundsEndToEnd, AnUnchangedTableIsNotAnalysedOrSavedAgain) {
    RunningProxy proxy({.configuration = hadm_configuration("yes"), .own_binary_copy = true});
    proxy.back_end.send(hadm_enable_ack);
    constexpr int rows = 4096;  // one frequency: one usable tone
    proxy.back_end.send(hadm_result("HADM_INITIATOR", 0, rows, rows));
    proxy.back_end.send(hadm_result("HADM_REFLECTOR", 0, rows, rows));
    for (int n = 0; n < 20; ++n) proxy.back_end.send(hadm_result("HADM_REFLECTOR", 5, 1, rows));
    proxy.back_end.send(hadm_result("HADM_REFLECTOR", 5, 1, rows, -51));
    EXPECT_TRUE(proxy.proxy->wait_for_lines(shortfall_line, 22, large_work, Stream::out)) << proxy.proxy->transcript();
    const auto captures = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(proxy.capture_folder(), ec), end; !ec && it != end; it.increment(ec))
            count += it->path().extension() == ".csv";
        return count;
    };
    EXPECT_TRUE(poll_until([&] { return captures() >= 2; }, large_work));

    // Ended, once every capture under way is written.
    proxy.proxy->send_signal(SIGTERM);
    ASSERT_TRUE(proxy.proxy->wait_exit(large_work).has_value());
    EXPECT_EQ(proxy.proxy->count_lines(shortfall_line, Stream::out), 22u);
    EXPECT_EQ(captures(), 2u) << "the table as first completed, and as changed by the last message";
}

}  // namespace
}  // namespace webproxy::test
