// Capture files of the proxy turn back into the back-end messages they were
// made from, so a recorded measurement can be replayed through the proxy.

#include <gtest/gtest.h>

#include <random>

#include "formats/json_reader.hpp"
#include "tests/support/contains.hpp"
#include "tools/common/backend_messages.hpp"
#include "tools/common/capture_replay.hpp"

namespace webproxy::tools::test {
namespace {

using webproxy::test::contains;

// The file text is built from simulated samples with a fixed seed, so every value read back can be
// compared with its source. Both AoA kinds share one column layout; only the file name tells them
// apart, which is why the loop changes nothing else.
TEST(CaptureReplay, AoaCaptureBecomesItsChunks) {
    std::mt19937_64 rng(21);
    const auto samples = simulate_aoa_samples(12.0, 7, 624, AoaArray{}, rng);
    for (const bool cl_aoa : {false, true}) {
        // The AoA capture file as the proxy writes it: CRLF lines, one per sample.
        std::string text = "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering\r\n";
        // The RSSI drops by one every 32 samples, in step with the chunks: samples 0 to 31 get
        // -50, 32 to 63 get -51, and 608 to 623 get -69. A chunk that took its RSSI from a wrong
        // row would show.
        for (int s = 0; s < 624; ++s)
            text += "0," + std::to_string(s) + ",-" + std::to_string(50 + s / 32) + ",6,7," + std::to_string(samples[s].i) +
                    "," + std::to_string(samples[s].q) + ",2,4,1\r\n";
        // The name is the only place that holds the device address, here in lower case without
        // colons; the messages must carry it in upper case with colons.
        const std::string name = std::string("03072024140509_rtls_") + (cl_aoa ? "cl_aoa" : "aoa") +
                                 "_624_raw_iq_samples_for_01ab23cd45ef.csv";
        const auto messages = messages_from_capture_text(name, text);
        // One enable message, then 624 samples in chunks of 32: 19 full ones and a rest of 16 make
        // 20, so 21 in all.
        ASSERT_EQ(messages.size(), 21u);
        EXPECT_TRUE(contains(messages[0], cl_aoa ? kCmdClAoaEnable : kCmdAoaEnable));
        EXPECT_TRUE(contains(messages[0], "RTLS_SUCCESS"));
        for (std::size_t k = 1; k < messages.size(); ++k) {
            EXPECT_TRUE(contains(messages[k], cl_aoa ? kCmdClAoaRaw : kCmdAoaRaw));
            const Value doc = parse_json(messages[k]);
            EXPECT_EQ(doc["identifier"].as_string(), "01:AB:23:CD:45:EF");
            const auto& p = doc["message"]["payload"];
            // Message 0 is the enable message, so message k holds chunk k - 1; message 3, for
            // example, starts at sample 64.
            const std::int64_t offset = 32 * static_cast<std::int64_t>(k - 1);
            EXPECT_EQ(p["offset"].as_int64(), offset);
            EXPECT_EQ(p["samplesLength"].as_int64(), 624);
            EXPECT_EQ(p["channel"].as_int64(), 7);
            EXPECT_EQ(p["rssi"].as_int64(), -50 - static_cast<std::int64_t>(k - 1));
            const auto& chunk = p["samples"].as_array();
            // Fatal, because a longer last chunk would make samples[offset + j] read past the end:
            // 608 + 16 is exactly 624.
            ASSERT_EQ(chunk.size(), k == 20 ? 16u : 32u);
            for (std::size_t j = 0; j < chunk.size(); ++j) {
                EXPECT_EQ(chunk[j]["i"].as_int64(), samples[offset + j].i);
                EXPECT_EQ(chunk[j]["q"].as_int64(), samples[offset + j].q);
            }
        }
    }
}

// One table row holds the same tone as seen by both sides. The replay has to split it into
// separate messages for the initiator and the reflector, each with its own part of the columns.
TEST(CaptureReplay, HadmTableBecomesRawResultsOfBothRoles) {
    std::mt19937_64 rng(22);
    const auto p = simulate_hadm_procedure(4.0, 4, rng);  // 2 antenna paths
    std::string text = "tone_ant_config_id,num_antenna_paths,i_sample_index,i_status,i_freq,i_pk_rssi,i_pk_rtt_ticks,"
                       "i_dc_i,i_dc_q,i_i_0,i_q_0,i_i_1,i_q_1,r_sample_index,r_status,r_freq,r_pk_rssi,"
                       "r_pk_rtt_ticks,r_dc_i,r_dc_q,r_i_0,r_q_0,r_i_1,r_q_1\n";
    auto side = [](const HadmTone& t, std::size_t k) {
        std::string s = std::to_string(k) + "," + t.status + "," + std::to_string(t.freq_mhz) + "," +
                        std::to_string(t.pk_rssi) + "," + std::to_string(t.pk_rtt_ticks) + "," +
                        std::to_string(t.dc_offset.i) + "," + std::to_string(t.dc_offset.q);
        for (const auto& iq : t.paths) s += "," + std::to_string(iq.i) + "," + std::to_string(iq.q);
        return s;
    };
    for (std::size_t k = 0; k < 80; ++k) text += "4,2," + side(p.initiator[k], k) + "," + side(p.reflector[k], k) + "\n";

    const auto messages = messages_from_capture_text("03072024140509_rtls_hadm_80_raw_iq_samples_for_aabbccddeeff.csv", text);
    // 80 tones at 20 per message give 4 messages for each role; with the enable message in front
    // that makes 9.
    ASSERT_EQ(messages.size(), 9u);
    EXPECT_TRUE(contains(messages[0], kCmdHadmEnable));
    for (std::size_t m = 1; m < messages.size(); ++m) {
        const Value doc = parse_json(messages[m]);
        EXPECT_EQ(doc["identifier"].as_string(), "AA:BB:CC:DD:EE:FF");
        const auto& payload = doc["message"]["payload"];
        // The roles alternate, initiator first, and each pair shares one offset: messages 3 and 4
        // both give (m - 1) / 2 = 1 in whole numbers, so both start at tone 20.
        const bool initiator = m % 2 == 1;
        EXPECT_EQ(payload["role"].as_string(), initiator ? "HADM_INITIATOR" : "HADM_REFLECTOR");
        EXPECT_EQ(payload["samplesLength"].as_int64(), 80);
        EXPECT_EQ(payload["numAntennaPaths"].as_int64(), 2);
        const std::int64_t offset = payload["offset"].as_int64();
        EXPECT_EQ(offset, 20 * static_cast<std::int64_t>((m - 1) / 2));
        const auto& tones = payload["samples"].as_array();
        ASSERT_EQ(tones.size(), 20u);
        for (std::size_t j = 0; j < tones.size(); ++j) {
            // The offset comes from the message itself, but was compared with the computed one
            // just above.
            const auto& expected = (initiator ? p.initiator : p.reflector)[offset + j];
            EXPECT_EQ(tones[j]["freq"].as_int64(), expected.freq_mhz);
            EXPECT_EQ(tones[j]["status"].as_string(), expected.status);
            EXPECT_EQ(tones[j]["pkRttTicks"].as_int64(), expected.pk_rtt_ticks);
            EXPECT_EQ(tones[j]["dcOffset"]["q"].as_int64(), expected.dc_offset.q);
            // The second path is the one checked, since a reader that used the first path's
            // columns for both would pass a check of path 0.
            EXPECT_EQ(tones[j]["ant1Sample"]["i"].as_int64(), expected.paths[1].i);
        }
    }
}

// Refused are an empty text, a header of no known capture kind, and a known AoA header whose row
// has 3 fields instead of 10. The header alone is therefore not enough to accept a file.
TEST(CaptureReplay, OtherFilesAreRefused) {
    EXPECT_THROW(messages_from_capture_text("x.csv", ""), std::runtime_error);
    EXPECT_THROW(messages_from_capture_text("x.csv", "a,b,c\n1,2,3\n"), std::runtime_error);
    EXPECT_THROW(messages_from_capture_text(
                     "x.csv", "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering\n0,1,2\n"),
                 std::runtime_error);
}

}  // namespace
}  // namespace webproxy::tools::test
