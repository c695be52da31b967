// What one raw result may cost, through the running proxy: a raw result above
// 16 MiB is not read, and HADM tones at offsets beyond the largest tone table
// are refused with the table left as it was.

#include <gtest/gtest.h>

#include "processing/router.hpp"
#include "router_fixture.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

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
    const std::optional<std::string> relayed = front_end.receive(20s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->size(), plain.size());
    EXPECT_EQ(front_end.receive(20s), "next");
    EXPECT_TRUE(proxy.proxy->wait_for_line("Rrror parsing msg", 5s, Stream::out)) << proxy.proxy->transcript();
    EXPECT_EQ(proxy.proxy->count_lines("Rrror parsing msg"), 1u);
    EXPECT_TRUE(proxy.proxy->running());
}

// One side's HADM raw result with tones offset .. offset + count - 1 (tone
// antenna configuration 0: one path).
std::string hadm_result(const char* role, int offset, int count, int samples_length) {
    std::string t = R"({"identifier": "01:AB:23:CD:45:EF", "message": {"type": "RTLS_CMD_HADM_RESULT_RAW", )"
                    R"("payload": {"connHandle": 3, "offset": )" +
                    std::to_string(offset) + R"(, "samplesLength": )" + std::to_string(samples_length) +
                    R"(, "role": ")" + role + R"(", "numAntennaPaths": 1, "samples": [)";
    for (int k = 0; k < count; ++k)
        t += std::string(k ? ", " : "") + R"({"freq": 2402, "status": "PACKET_CORRECTLY_RECEIVED", "pkRssi": -50, )"
             R"("pkRttTicks": 1200, "dcOffset": {"i": 0, "q": 0}, "ant0Sample": {"i": 1, "q": 2}})";
    return t + "]}}}";
}

TEST(RawBoundsEndToEnd, HadmTonesBeyondTheLargestTableAreRefusedAndTheTableStaysAsItWas) {
    RunningProxy proxy({R"({"hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 0}, )"
                        R"("hadm_raw_analyze_algo": "vennic", "hadm_save_raw_data": "no"}})"});
    proxy.back_end.send(R"({"command": "RTLS_CMD_HADM_ENABLE", "status": "RTLS_SUCCESS"})");
    proxy.back_end.send(hadm_result("HADM_INITIATOR", 0, 2, 2));
    // 65,535 more rows on a table of 2: one beyond the largest table.
    proxy.back_end.send(hadm_result("HADM_INITIATOR", 2, 65535, 2));
    // Completes the table of 2 rows, and only that one.
    proxy.back_end.send(hadm_result("HADM_REFLECTOR", 0, 2, 2));

    EXPECT_TRUE(proxy.proxy->wait_for_line("beyond its largest size (65536 rows)", 20s, Stream::out))
        << proxy.proxy->transcript();
    EXPECT_TRUE(proxy.proxy->wait_for_line("Couldn't get subset of 75 samples for Vennic analyze", 20s, Stream::out))
        << proxy.proxy->transcript();
    EXPECT_TRUE(proxy.proxy->running());
}

}  // namespace
}  // namespace webproxy::test
