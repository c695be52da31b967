// Routing of back-end messages: what is relayed, what is parsed, and what a
// malformed raw result leaves behind.

#include <gtest/gtest.h>

#include "formats/json_reader.hpp"
#include "router_fixture.hpp"

namespace webproxy::test {
namespace {

using RouterTest = RouterFixture;

// None of these texts holds the exact upper-case RESULT_RAW, so none is parsed. That is why an
// empty text, broken JSON and bytes outside ASCII all arrive byte for byte and in order. The
// enable command without a success status is relayed too, but it must not load the configuration.
TEST_F(RouterTest, MessagesThatAreNotRawResultsReachTheFrontEndsUnchanged) {
    const std::vector<std::string> texts = {
        "", "not JSON at all {", R"({"type": "RTLS_RESPONSE", "message": {"command": "RTLS_CMD_SCAN"}})",
        "RTLS_CMD_AOA_ENABLE without success", "result_raw in lower case", "caf\xc3\xa9 \x01"};
    for (const auto& t : texts) router->onMessage(t);
    EXPECT_EQ(front_ends, texts);
    EXPECT_TRUE(engine.empty());
    EXPECT_TRUE(console.empty());
    EXPECT_TRUE(router->aoa_settings().algo.is_null()) << "no acknowledgement, no load";
}

// The marker alone sends a text to the parser. A parse failure is both printed and thrown to the
// caller, and the broken text is not relayed as a fallback.
TEST_F(RouterTest, RawResultThatIsNotJsonPrintsOneLineAndReachesNoOne) {
    EXPECT_THROW(router->onMessage("RTLS_CMD_AOA_RESULT_RAW {broken"), JsonParseError);
    EXPECT_EQ(console, std::vector<std::string>{"Rrror parsing msg"});
    EXPECT_TRUE(front_ends.empty());
    EXPECT_TRUE(router->aoa_raw_data().empty());

    // The exception must leave the router usable for the message after it.
    router->onMessage("next");
    EXPECT_EQ(front_ends, std::vector<std::string>{"next"});
}

// Reading a raw result costs a few times its size: above 16 MiB one is not
// read, while a plain text of any size is relayed.
TEST_F(RouterTest, RawResultAboveTheSizeLimitIsNotRead) {
    AoaConfig config;
    config.sampling = "1";  // 624 samples expected, as a chunk announces
    write_config("{" + config.section("aoa") + "}");
    // The acknowledgement makes the router load the file just written. It is also relayed, so it
    // takes the first place in front_ends.
    router->onMessage(enable_ack("RTLS_CMD_AOA_ENABLE"));
    const std::string chunk = chunk_text(Chunk{});
    // Padding after the document: still one JSON document.
    const auto padded = [&](std::size_t size) { return chunk + std::string(size - chunk.size(), ' '); };

    // The document is valid JSON and one byte too long, yet it ends like a broken one: same
    // exception type, same console line, nothing stored.
    EXPECT_THROW(router->onMessage(padded(Router::max_raw_result_size + 1)), JsonParseError);
    EXPECT_EQ(console, std::vector<std::string>{"Rrror parsing msg"});
    EXPECT_TRUE(router->aoa_raw_data().empty());

    router->onMessage(padded(Router::max_raw_result_size));
    EXPECT_EQ(router->aoa_raw_data().size(), 1u) << "a raw result of exactly the limit is read";

    std::string plain = padded(Router::max_raw_result_size + 1);
    // The replacement has the same length, so the text stays one byte above the limit and differs
    // only in lacking the marker.
    plain.replace(plain.find("RESULT_RAW"), 10, "RESULT_ROW");
    router->onMessage(plain);
    ASSERT_EQ(front_ends.size(), 2u);  // the enable acknowledgement, then the plain text
    EXPECT_EQ(front_ends[1].size(), plain.size());
    EXPECT_EQ(console.size(), 1u);
}

// All four texts are valid JSON, so the parser's console line must not appear. They fail one step
// later, when the identifier is looked up in an array, in a string, or in an object that has none.
TEST_F(RouterTest, RawResultWithoutObjectOrIdentifierEndsBeforeAnyBranch) {
    for (const std::string text : {R"(["RTLS_CMD_AOA_RESULT_RAW"])", R"("RTLS_CMD_AOA_RESULT_RAW")",
                                   R"({"command": "RTLS_CMD_AOA_RESULT_RAW", "message": {"payload": {}}})",
                                   R"({"command": "RESULT_RAW"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(router->onMessage(text), JsonError);
    }
    EXPECT_TRUE(console.empty());
    EXPECT_TRUE(front_ends.empty());
}

// The marker keeps this text from the front ends even though no branch takes it: an unknown raw
// result is neither relayed nor reported.
TEST_F(RouterTest, RawResultOfNoKnownKindIsDroppedSilently) {
    router->onMessage(R"({"identifier": "x", "command": "RTLS_CMD_OTHER_RESULT_RAW"})");
    EXPECT_TRUE(front_ends.empty());
    EXPECT_TRUE(engine.empty());
    EXPECT_TRUE(console.empty());
}

// The two commands share the ending AOA_RESULT_RAW, so the branches must be told apart by more
// than that. A chunk taken by both would show up in aoa_raw_data as well.
TEST_F(RouterTest, ClAoaChunkEntersOnlyTheClAoaBranch) {
    Chunk c;
    c.command = "RTLS_CMD_CL_AOA_RESULT_RAW";
    c.handle_key = "syncHandle";
    router->onMessage(chunk_text(c));
    EXPECT_TRUE(router->aoa_raw_data().empty());
    EXPECT_EQ(router->cl_aoa_raw_data().size(), 1u);

    // A CL AoA chunk that names its handle connHandle fails at the first member.
    c.handle_key = "connHandle";
    // A new identifier makes a wrongly stored chunk visible, because the size would then grow from
    // 1 to 2.
    c.identifier = "\"other\"";
    EXPECT_THROW(router->onMessage(chunk_text(c)), JsonError);
    EXPECT_EQ(router->cl_aoa_raw_data().size(), 1u);
}

// Where the handling of a chunk stops, and what the steps before it stored.
TEST_F(RouterTest, MissingPayloadMemberLeavesWhatEarlierStepsDid) {
    struct Case {
        const char* missing;
        bool record_made;        // levels and a fresh record exist
        std::size_t rssi;        // entries of the record's lists
        std::size_t antenna;
        std::int64_t samples_length;
    };
    // The rows follow the order in which the members are needed. The first four are read before
    // any record exists, so nothing is stored. After that each step leaves its mark: without
    // antenna one rssi entry remains, and without samples the antenna and the length 624 remain
    // too.
    const Case cases[] = {
        {"connHandle", false, 0, 0, -1}, {"offset", false, 0, 0, -1}, {"channel", false, 0, 0, -1},
        {"samplesLength", false, 0, 0, -1}, {"rssi", true, 0, 0, -1}, {"antenna", true, 1, 0, -1},
        {"samples", true, 1, 1, 624},
    };
    write_config("{" + [] {
        AoaConfig c;
        c.sampling = "1";  // filtering 1: 624 expected
        c.ant_type = "\"lumarq_aoa_triangular_ant\"";
        return c.section("aoa");
    }() + "}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        // All cases use the same identifier, handle and channel. The samples case expects one rssi
        // entry although the antenna case before it left one as well, so each case has to begin
        // with a fresh record.
        router->onMessage(enable_ack("RTLS_CMD_AOA_ENABLE"));
        std::string text = chunk_text(Chunk{});
        // The closing quote and colon belong to the search text, so "samples" does not match
        // inside "samplesLength". Renaming the key instead of cutting it out keeps the document
        // valid JSON.
        const std::string key = std::string("\"") + c.missing + "\":";
        text.replace(text.find(key), key.size(), "\"absent\":");
        EXPECT_THROW(router->onMessage(text), JsonError);

        const Value identifier("01:AB:23:CD:45:EF");
        const HandleRecords* handles = router->aoa_raw_data().find(identifier);
        ASSERT_EQ(handles != nullptr, c.record_made);
        if (!c.record_made) continue;
        const AccumulationRecord* record = handles->find(Value(1))->find(Value(37));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->rssi.size(), c.rssi);
        EXPECT_EQ(record->antenna.size(), c.antenna);
        EXPECT_EQ(record->samplesLength, c.samples_length);
        // The sample list and the slot duration are still empty in every case, as a failing chunk
        // never gets as far as storing them.
        EXPECT_TRUE(record->offset_vs_samples.empty());
        EXPECT_TRUE(record->slot_duration.empty());
    }
    EXPECT_TRUE(engine.empty());
}

// Each text carries the marker and an identifier, so it passes the earlier checks. It then fails
// because message or payload is absent, an array, or a string.
TEST_F(RouterTest, MissingMessageOrPayloadEndsTheHandling) {
    for (const std::string text :
         {R"({"identifier": "a", "command": "RTLS_CMD_AOA_RESULT_RAW"})",
          R"({"identifier": "a", "message": {"command": "RTLS_CMD_AOA_RESULT_RAW"}})",
          R"({"identifier": "a", "message": {"command": "RTLS_CMD_AOA_RESULT_RAW", "payload": [1]}})",
          R"({"identifier": "a", "message": "RTLS_CMD_AOA_RESULT_RAW"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(router->onMessage(text), JsonError);
    }
    EXPECT_TRUE(router->aoa_raw_data().empty());
}

TEST_F(RouterTest, OffsetIsConvertedToAnInteger) {
    struct Case {
        const char* offset;
        bool accepted;
    };
    // A real is cut, not rounded: 64.9 is stored under "64". A string must read as a whole number,
    // with a sign and surrounding spaces allowed, so "64.0" in quotes is refused while 64.9 as a
    // number is accepted.
    for (const Case c : {Case{"\"64\"", true}, {"64", true}, {"64.9", true}, {"\" +64 \"", true},
                         {"\"abc\"", false}, {"null", false}, {"[64]", false}, {"\"64.0\"", false}}) {
        SCOPED_TRACE(c.offset);
        // A new router per case keeps the record of an accepted offset from hiding a failure in
        // the next one.
        renew_router();
        Chunk chunk;
        chunk.offset = c.offset;
        // chunk_text would otherwise derive the first sample with atoi, which gives 0 for an
        // offset text that begins with a quote.
        chunk.first_sample = 64;
        if (!c.accepted) {
            EXPECT_THROW(router->onMessage(chunk_text(chunk)), JsonError);
            EXPECT_TRUE(router->aoa_raw_data().empty());
            continue;
        }
        router->onMessage(chunk_text(chunk));
        const AccumulationRecord* record =
            router->aoa_raw_data().find(Value("01:AB:23:CD:45:EF"))->find(Value(1))->find(Value(37));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->offset_vs_samples.size(), 1u);
        EXPECT_EQ(record->offset_vs_samples.begin()->first, "64");
    }
}

}  // namespace
}  // namespace webproxy::test
