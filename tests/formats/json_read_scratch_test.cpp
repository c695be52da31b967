// One scratch serving the readers text after text, as the router uses it:
// whatever the texts before left in it (a larger text, a refused one, one
// read twice, another identifier), each reading gives what a reading of its
// own gives; a copy of a very large text is not kept, and an identifier read
// again shares the text of the earlier one.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "formats/aoa_chunk_reader.hpp"
#include "formats/hadm_run_reader.hpp"
#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace webproxy {
namespace {

constexpr std::string_view scratch_samples_path[] = {"message", "payload", "samples"};

std::string chunk_of(const std::string& identifier, int offset) {
    return R"({"identifier": ")" + identifier + R"(", "message": {"payload": {"connHandle": 1, "offset": )" +
           std::to_string(offset) +
           R"(, "channel": 3, "samplesLength": 64, "rssi": -50, "antenna": 1, "samples": [{"i": 1, "q": -2}]}}})";
}

const std::string kScratchRun =
    R"({"identifier": "02:CD", "message": {"payload": {"connHandle": 1, "offset": 0, "samplesLength": 1, )"
    R"("role": "HADM_INITIATOR", "samples": [{"freq": 2402, "status": "LOST", "pkRssi": -51, )"
    R"("pkRttTicks": 0, "dcOffset": {"i": 1, "q": 2}}], "numAntennaPaths": 1}}})";

TEST(JsonReadScratch, EachReadingGivesWhatAFreshOneGives) {
    const std::string large = "[\"" + std::string(3 << 20, 'x') + "\", 1e999]";  // read twice: a wide number
    const std::string duplicate = R"({"message": {"payload": {"samples": [1], "samples": [2, 3]}}})";
    const std::string texts[] = {large, "[1, 2", duplicate, R"({"a": 1})", chunk_of("01:AB", 0), "[]"};
    JsonReadScratch scratch;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        for (const bool written : {false, true}) {
            std::string fresh;
            std::string reused;
            try {
                fresh = to_packet_text(written ? parse_json(text, scratch_samples_path) : parse_json(text));
            } catch (const JsonParseError& e) {
                fresh = e.what();
            }
            try {
                reused = to_packet_text(written ? parse_json(text, scratch_samples_path, scratch)
                                                : parse_json(text, scratch));
            } catch (const JsonParseError& e) {
                reused = e.what();
            }
            EXPECT_EQ(reused, fresh);
            EXPECT_LE(scratch.kept_bytes(), JsonReadScratch::max_kept_bytes);
        }
    }
}

// The typed readers' parser grows with a large text and is not kept at that size.
TEST(JsonReadScratch, TypedReadersKeepNoLargeParser) {
    std::string large = kScratchRun;
    large.replace(large.find("02:CD"), 5, std::string(3 << 20, 'x'));
    JsonReadScratch scratch;
    ASSERT_TRUE(read_hadm_run(large, scratch).has_value());
    EXPECT_LE(scratch.kept_bytes(), JsonReadScratch::max_kept_bytes);
    EXPECT_TRUE(read_hadm_run(kScratchRun, scratch).has_value());
}

TEST(JsonReadScratch, TypedReadersShareItWithTheGeneralOne) {
    JsonReadScratch scratch;
    const std::optional<AoaChunk> first = read_aoa_chunk(chunk_of("01:AB", 0), "connHandle", scratch);
    ASSERT_TRUE(first.has_value());
    const std::optional<HadmRun> run = read_hadm_run(kScratchRun, scratch);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->identifier, parse_json(kScratchRun)["identifier"]);
    EXPECT_FALSE(read_aoa_chunk("[1, 2", "connHandle", scratch).has_value());
    EXPECT_EQ(to_packet_text(parse_json(chunk_of("01:AB", 32), scratch_samples_path, scratch)),
              to_packet_text(parse_json(chunk_of("01:AB", 32), scratch_samples_path)));

    const std::optional<AoaChunk> again = read_aoa_chunk(chunk_of("01:AB", 32), "connHandle", scratch);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->offset, Value(32));
    EXPECT_EQ(again->identifier, first->identifier);
    // The same text, not a copy of it.
    EXPECT_EQ(again->identifier.as_string().data(), first->identifier.as_string().data());
    // Another scratch shares nothing with this one.
    JsonReadScratch other;
    const std::optional<AoaChunk> elsewhere = read_aoa_chunk(chunk_of("01:AB", 32), "connHandle", other);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_NE(elsewhere->identifier.as_string().data(), first->identifier.as_string().data());
}

}  // namespace
}  // namespace webproxy
