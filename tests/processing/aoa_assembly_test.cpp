// Assembly of AoA and CL AoA measurements: the expected count, drops, the
// records keyed by identifier, handle and channel, and the packets emitted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "formats/json_reader.hpp"
#include "processing/aoa_assembler.hpp"
#include "processing/aoa_sample_count.hpp"
#include "router_fixture.hpp"

namespace webproxy::test {
namespace {

// Each expected count fits rate * (8 + 74 / slot) cut to a whole number: slot 2 and rate 4 give 4
// * (8 + 37) = 180, and 2.5 and 2 give 75 from 75.2. Slot 7 and rate 21 would be 390 in exact
// arithmetic, so the 389 pins the rounding of doubles, and regrouping the operations in
// calc_sample_count can break it.
TEST(CalcSampleCount, DoubleArithmeticInTheStatedOrder) {
    struct Case {
        Value slot, rate;
        double expected;
    };
    for (const Case& c : {Case{7, 21, 389}, {2, 4, 180}, {1, 4, 328}, {3, 1, 32}, {2.5, 2, 75}, {-74, 1, 7},
                          {3, 0, 0}}) {
        AoaSettings s;
        // With filtering left at -1 the rows would give 624 whatever their slot and rate.
        s.filtering = Value(0);
        s.slot_duration = c.slot;
        s.sample_rate = c.rate;
        EXPECT_EQ(calc_sample_count(s), c.expected) << c.slot.as_double() << " / " << c.rate.as_double();
    }
}

// The fixed 624 comes back without the slot duration being used, so a slot of 0 does no harm until
// filtering becomes 0. From then on a zero divisor, integer or real, and a value that is not a
// number, be it a text or null, are errors rather than a count.
TEST(CalcSampleCount, OnlyFilteringZeroComputes) {
    AoaSettings s;  // filtering -1 before any enable
    s.slot_duration = Value(0);
    EXPECT_EQ(calc_sample_count(s), 624);
    s.filtering = Value(1);
    EXPECT_EQ(calc_sample_count(s), 624);
    s.filtering = Value(0);
    EXPECT_THROW(calc_sample_count(s), JsonError) << "slot duration 0";
    s.slot_duration = Value(0.0);
    EXPECT_THROW(calc_sample_count(s), JsonError);
    s.slot_duration = Value("7");
    EXPECT_THROW(calc_sample_count(s), JsonError);
    // The slot is made valid again so that the null rate alone can cause the error.
    s.slot_duration = Value(7);
    s.sample_rate = Value(nullptr);
    EXPECT_THROW(calc_sample_count(s), JsonError);
}

// A count of -1 or 0 has no offset below it and so is complete with nothing stored. For 65 the
// needed offsets are 0, 32 and 64; the stored 16 neither helps nor hurts. At 97 offset 96 is
// needed as well, while a chunk size of 64 asks for just 0 and 64.
TEST(IsAllOffsetExists, EveryMultipleOf32BelowTheLength) {
    AccumulationRecord r;
    EXPECT_TRUE(is_all_offset_exists(r)) << "samplesLength -1";
    r.samplesLength = 0;
    EXPECT_TRUE(is_all_offset_exists(r));
    r.samplesLength = 65;
    r.offset_vs_samples.set("0", Array{});
    r.offset_vs_samples.set("64", Array{});
    r.offset_vs_samples.set("16", Array{});
    EXPECT_FALSE(is_all_offset_exists(r));
    r.offset_vs_samples.set("32", Array{});
    EXPECT_TRUE(is_all_offset_exists(r));
    r.samplesLength = 97;
    EXPECT_FALSE(is_all_offset_exists(r));
    EXPECT_TRUE(is_all_offset_exists(r, 64)) << "offsets 0 and 64 at a chunk size of 64";
}

class AoaAssemblyTest : public RouterFixture {
protected:
    // The file has to be in place before the acknowledgement arrives, because the settings are
    // loaded while onMessage handles it. It holds the section of this one feature; the other
    // feature keeps the settings it had.
    void enable(const AoaFeature& f, const AoaConfig& config) {
        write_config("{" + config.section(f.name) + "}");
        router->onMessage(enable_ack(f.enable));
    }

    // Sends the chunks at the given positions k (offset 32 * k) of one measurement.
    void send(const AoaFeature& f, const std::vector<int>& order) {
        for (int k : order) router->onMessage(chunk_text(chunk_of(f, k)));
    }

    // Walks identifier, handle and channel in turn and gives null at the first level that is
    // missing, without making one. The result points into the assembled data, so look it up anew
    // after further messages, as the tests do, rather than keeping it.
    const AccumulationRecord* record(const AoaRawData& data, const Value& identifier, const Value& handle,
                                     const Value& channel) const {
        const HandleRecords* handles = data.find(identifier);
        if (!handles) return nullptr;
        const ChannelRecords* channels = handles->find(handle);
        return channels ? channels->find(channel) : nullptr;
    }
};

TEST_F(AoaAssemblyTest, MeasurementInShuffledChunksGivesOnePacketExactly) {
    AoaConfig configured;
    configured.algo = "\"esprit\"";
    configured.speed = "3.5";
    configured.sampling = "33";
    configured.ant_type = "\"lumarq_aoa_triangular_ant\"";
    configured.slot = "7";
    configured.rate = "21.0";
    // An initial filtering of -1 and a loaded one of 1 both lead to a count of 624, so the same 20
    // chunks complete a measurement in each pass; a filtering of 0 with slot 7 and rate 21 would
    // expect 389.
    const PacketSettings loaded{"\"esprit\"", "3.5", "\"lumarq_aoa_triangular_ant\"", "2", "7", "21.0", "1", true};
    const PacketSettings initial{"null", "null", "null", "null", "-1", "-1", "-1", false};

    for (const AoaFeature& f : {kAoa, kClAoa}) {
        for (const bool enabled : {false, true}) {
            SCOPED_TRACE(f.name + (enabled ? " enabled" : " before any enable"));
            // The pass before left chunk 0 in an open record. The acknowledgement discards that
            // record as well as loading the settings; otherwise this pass would end with 21
            // entries per list instead of 20.
            if (enabled) enable(f, configured);
            engine.clear();
            // Offsets 0 to 608 in steps of 32 make 20 chunks. The last to arrive is held back, so
            // that a packet sent too early shows up as a non-empty engine.
            const auto order = shuffled_chunk_order();
            send(f, {order.begin(), order.end() - 1});
            EXPECT_TRUE(engine.empty());
            send(f, {order.back()});
            ASSERT_EQ(engine.size(), 1u);
            // The order is passed on because the entries of the per-chunk lists stand in order of
            // arrival, not of offset.
            EXPECT_EQ(engine[0], expected_packet(f, order, enabled ? loaded : initial));

            // The key now holds a fresh record: the next chunk gives one entry per list.
            send(f, {0});
            const AccumulationRecord* r =
                record(f.name == "aoa" ? router->aoa_raw_data() : router->cl_aoa_raw_data(),
                       Value("01:AB:23:CD:45:EF"), Value(1), Value(37));
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->rssi.size(), 1u);
            EXPECT_EQ(r->offset_vs_samples.size(), 1u);
            EXPECT_EQ(engine.size(), 1u);
        }
    }
    // The two front end messages are the acknowledgements of the two enabled passes; no chunk is
    // relayed.
    EXPECT_TRUE(front_ends.size() == 2 && console.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "raw_data")) << "saving is off";
}

// Three groups meet in one record: offset 0 sent twice, four offsets that the completeness check
// does not ask for, and the 19 offsets still needed. The per-chunk lists grow with every chunk, to
// 2 + 4 + 19 = 25 entries, while samples are kept once per offset, 20 + 4 = 24.
TEST_F(AoaAssemblyTest, RepeatedAndUncountedOffsetsTravelInThePacket) {
    Chunk first = chunk_of(kAoa, 0);
    router->onMessage(chunk_text(first));
    Chunk repeat = first;
    repeat.first_sample = 1000;  // other samples at the same offset
    repeat.rssi = "-99";
    router->onMessage(chunk_text(repeat));
    // Uncounted offsets: not a multiple of 32, beyond the count, and beyond
    // 64 bits (keys like any other, in plain decimal).
    for (const char* offset : {"16", "640", "\" +00036893488147419103232\"", "1e20"}) {
        Chunk uncounted = chunk_of(kAoa, 1);
        uncounted.offset = offset;
        router->onMessage(chunk_text(uncounted));
    }
    std::vector<int> rest;
    for (int k = 1; k < 20; ++k) rest.push_back(k);
    send(kAoa, rest);

    ASSERT_EQ(engine.size(), 1u);
    const Value packet = parse_json(engine[0]);
    const Value& acc = packet["acc_data"];
    EXPECT_EQ(acc["rssi"].as_array().size(), 25u);
    // The repeated chunk adds an rssi entry of its own behind the first one, although its samples
    // overwrite.
    EXPECT_EQ(acc["rssi"].as_array()[1], Value(-99));
    const Object& offsets = acc["offset_vs_samples"].as_object();
    ASSERT_EQ(offsets.size(), 24u);
    std::vector<std::string> names;
    for (const auto& [name, samples] : offsets) names.push_back(name);
    // Names keep the order in which they first arrived, so the repeat leaves 0 in first place. The
    // text with a space, a plus sign and leading zeros becomes 36893488147419103232, and 1e20 is
    // written out in full digits.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"0", "16", "640", "36893488147419103232", "100000000000000000000", "32"}));
    EXPECT_EQ(offsets.at("0"), parse_json(samples_text(1000, 32))) << "the later chunk's samples replace";
    for (const char* list : {"antenna", "slot_duration", "sample_rate", "filtering"})
        EXPECT_EQ(acc[list].as_array().size(), 25u) << list;
}

// Keys compare by value: 1 and 1.0 are one key, the text "1" is another.
TEST_F(AoaAssemblyTest, RecordsAreKeyedByIdentifierHandleAndChannelValues) {
    struct Case {
        const char* member;
        const char* value;
        bool same_record;
    };
    for (const Case c : {Case{"handle", "1.0", true}, {"handle", "true", true}, {"handle", "\"1\"", false},
                         {"handle", "2", false}, {"channel", "37.0", true}, {"channel", "38", false},
                         {"channel", "\"37\"", false}, {"identifier", "\"01:ab:23:cd:45:ef\"", false}}) {
        SCOPED_TRACE(std::string(c.member) + "=" + c.value);
        // Each case needs a new router, since one with a differing key leaves 19 chunks and a lone
        // twentieth in open records that the next case would add to.
        renew_router();
        engine.clear();
        std::vector<int> first19;
        for (int k = 0; k < 19; ++k) first19.push_back(k);
        send(kAoa, first19);
        // The twentieth chunk completes the record if its altered key compares equal. Otherwise it
        // opens a record of its own, both stay incomplete and nothing is sent.
        Chunk last = chunk_of(kAoa, 19);
        (c.member == std::string("handle") ? last.handle
         : c.member == std::string("channel") ? last.channel
                                               : last.identifier) = c.value;
        router->onMessage(chunk_text(last));
        ASSERT_EQ(engine.size(), c.same_record ? 1u : 0u);
        if (c.same_record) {
            const Value packet = parse_json(engine[0]);
            // The AoA packet names the handle connHandle, while the channel keeps its name.
            const std::string key = c.member == std::string("handle") ? "connHandle" : c.member;
            EXPECT_EQ(packet[key], parse_json(c.value)) << "the completing chunk's value goes into the packet";
        }
    }
}

// A handle or channel must be a plain value to serve as a key. The channel is mended before the
// handle is tried, so that each error has one cause.
TEST_F(AoaAssemblyTest, ArrayOrObjectKeyIsAnError) {
    Chunk c = chunk_of(kAoa, 0);
    c.channel = "[37]";
    EXPECT_THROW(router->onMessage(chunk_text(c)), JsonError);
    c.channel = "37";
    c.handle = "{\"h\": 1}";
    EXPECT_THROW(router->onMessage(chunk_text(c)), JsonError);
    EXPECT_TRUE(engine.empty());
}

TEST_F(AoaAssemblyTest, AntennaFollowsEachFeaturesOwnAntennaType) {
    AoaConfig triangular;
    triangular.sampling = "1";
    triangular.ant_type = "\"lumarq_aoa_triangular_ant\"";
    // AoA gets no acknowledgement here and still runs on its initial settings, without an antenna
    // type.
    enable(kClAoa, triangular);
    Chunk aoa = chunk_of(kAoa, 0);
    aoa.antenna = "";  // not read while the AoA antenna type does not call for it
    router->onMessage(chunk_text(aoa));
    router->onMessage(chunk_text(chunk_of(kClAoa, 2)));
    const Value id("01:AB:23:CD:45:EF");
    // AoA gives 6 although the chunk's antenna text is empty, so the value does not come from the
    // chunk. Under the triangular type the CL AoA chunk gives 3; settings shared between the
    // features would mix the two.
    EXPECT_EQ(record(router->aoa_raw_data(), id, Value(1), Value(37))->antenna, Array{Value(6)});
    EXPECT_EQ(record(router->cl_aoa_raw_data(), id, Value(1), Value(37))->antenna, Array{Value(3)});
}

TEST_F(AoaAssemblyTest, WrongCountIsDroppedWithTheDropLine) {
    AoaConfig filtering_off;  // sampling 0: filtering 0, slot 2.0, rate 4 -> 180
    for (const AoaFeature& f : {kAoa, kClAoa}) enable(f, filtering_off);
    // This chunk opens the one record that the drops below must leave alone. A count of 180 needs
    // the six offsets 0 to 160, so the record stays open throughout the test.
    Chunk accepted = chunk_of(kAoa, 0);
    accepted.samples_length = "180";
    router->onMessage(chunk_text(accepted));
    const Value id("01:AB:23:CD:45:EF");
    ASSERT_EQ(record(router->aoa_raw_data(), id, Value(1), Value(37))->rssi.size(), 1u);

    struct Case {
        const AoaFeature* feature;
        const char* announced;
        const char* line;
    };
    // The line repeats the received value in its own form: 624.0 keeps its fraction, and a text
    // loses its quotes but not its leading space. Among the long values 18446744073709551796 is
    // 2^64 + 180, which a conversion that wrapped at 64 bits would take for 180 and accept;
    // 9223372036854775988 is 2^63 + 180, just past the signed range.
    const Case cases[] = {
        {&kAoa, "624", "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength 624 is not as expected 180"},
        {&kAoa, "624.0",
         "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength 624.0 is not as expected 180"},
        {&kAoa, "\" 181\"",
         "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength  181 is not as expected 180"},
        {&kClAoa, "0",
         "RTLS_CMD_CL_AOA_RESULT_RAW was dropped because received samplesLength 0 is not as expected 180"},
        // Beyond 64 bits: simply not equal, written as received.
        {&kAoa, "18446744073709551796",
         "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength 18446744073709551796 is not as "
         "expected 180"},
        {&kAoa, "9223372036854775988",
         "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength 9223372036854775988 is not as "
         "expected 180"},
        {&kClAoa, "\"000100000000000000000180\"",
         "RTLS_CMD_CL_AOA_RESULT_RAW was dropped because received samplesLength 000100000000000000000180 is not as "
         "expected 180"},
        {&kAoa, "1e30",
         "RTLS_CMD_AOA_RESULT_RAW was dropped because received samplesLength 1e+30 is not as expected 180"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        console.clear();
        // Chunk 1 has an offset that the open AoA record lacks, and CL AoA has no record yet, so a
        // chunk wrongly accepted shows up in the checks after the loop.
        Chunk dropped = chunk_of(*c.feature, 1);
        dropped.samples_length = c.announced;
        router->onMessage(chunk_text(dropped));
        EXPECT_EQ(console, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(record(router->aoa_raw_data(), id, Value(1), Value(37))->rssi.size(), 1u) << "record untouched";
    EXPECT_TRUE(router->cl_aoa_raw_data().empty()) << "no level made for a dropped chunk";

    // 180.9 converts to 180 and is accepted.
    Chunk real = chunk_of(kAoa, 1);
    real.samples_length = "180.9";
    router->onMessage(chunk_text(real));
    EXPECT_EQ(record(router->aoa_raw_data(), id, Value(1), Value(37))->rssi.size(), 2u);
    EXPECT_TRUE(front_ends.size() == 2 && engine.empty());
}

// A drop ends the handling of the message: a text that names both features
// and is dropped by AoA never reaches the CL AoA branch.
TEST_F(AoaAssemblyTest, DropStopsTheLaterBranch) {
    AoaConfig filtering_off;
    for (const AoaFeature& f : {kAoa, kClAoa}) enable(f, filtering_off);
    Chunk both = chunk_of(kClAoa, 0);
    // The quotes inside this key close it early, so the JSON gets connHandle with the value 1 and
    // syncHandle beside it, a handle for either branch. With a command that names both results,
    // one message qualifies for AoA first and then for CL AoA.
    both.handle_key = "connHandle\":1,\"syncHandle";
    both.command = "RTLS_CMD_CL_AOA_RESULT_RAW RTLS_CMD_AOA_RESULT_RAW";
    router->onMessage(chunk_text(both));
    // CL AoA expects 180 too, so a second line would mean that its branch had also run and dropped
    // the chunk.
    EXPECT_EQ(console.size(), 1u);
    EXPECT_TRUE(router->cl_aoa_raw_data().empty());

    // Accepted by AoA, the same message also fills the CL AoA record.
    console.clear();
    both.samples_length = "180";
    router->onMessage(chunk_text(both));
    EXPECT_TRUE(console.empty());
    const Value id("01:AB:23:CD:45:EF");
    ASSERT_NE(record(router->cl_aoa_raw_data(), id, Value(1), Value(37)), nullptr);
    // The samples are compared, not just the presence of a record: had the AoA branch moved them
    // out of the message, the CL AoA branch would have had none to store.
    EXPECT_EQ(record(router->cl_aoa_raw_data(), id, Value(1), Value(37))->offset_vs_samples.at("0"),
              record(router->aoa_raw_data(), id, Value(1), Value(37))->offset_vs_samples.at("0"))
        << "both branches store the samples";
}

TEST_F(AoaAssemblyTest, SlotDurationZeroWithFilteringZeroFailsEveryChunk) {
    // The default sampling of 0 gives filtering 0, so the slot is used as a divisor. The error
    // arises while the expected count is worked out, ahead of the comparison and of any record,
    // which is why neither a drop line nor a record appears.
    AoaConfig zero;
    zero.slot = "0";
    enable(kAoa, zero);
    for (int k = 0; k < 2; ++k) EXPECT_THROW(router->onMessage(chunk_text(chunk_of(kAoa, k))), JsonError);
    EXPECT_TRUE(router->aoa_raw_data().empty());
    EXPECT_TRUE(console.empty());
}

TEST_F(AoaAssemblyTest, SavingWritesTheCaptureFile) {
    AoaConfig saving;
    // Sampling 1 gives filtering 1 and thus the count of 624 that the chunks announce; with the
    // default of 0 the expected count would be 180 and they would be dropped. The capital in "Yes"
    // does not matter, as the next test saves with "yes".
    saving.sampling = "1";
    saving.save = "\"Yes\"";
    enable(kClAoa, saving);
    send(kClAoa, shuffled_chunk_order());
    ASSERT_EQ(engine.size(), 1u);
    // The packet does not wait for the capture file, so the folder can be examined only once the
    // writers are idle.
    ASSERT_TRUE(writers.wait_idle(std::chrono::seconds(10)));

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir / "raw_data")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The first 14 characters are the time stamp, which changes from run to run; the rest of the
    // name is fixed.
    EXPECT_EQ(name.size(), 14 + std::string("_rtls_cl_aoa_624_raw_iq_samples_for_01ab23cd45ef.csv").size());
    EXPECT_EQ(name.substr(14), "_rtls_cl_aoa_624_raw_iq_samples_for_01ab23cd45ef.csv");
    std::ifstream in(files[0], std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One header line and 624 sample lines, of which the chunk at offset 608 supplies the last 16,
    // samples 608 to 623.
    ASSERT_EQ(lines.size(), 625u);
    EXPECT_EQ(lines[0], "pkt,sample_idx,rssi,ant_array,channel,i,q,slot_duration,sample_rate,filtering\r");
    // The lines of offset 32 * k take element k of the per-chunk lists, which
    // are in arrival order: the chunks of offsets 160 and 480 came first and last.
    EXPECT_EQ(lines[1], "0,0,-45,6,37,0,-0.5,2.0,4,1\r");
    // Sample 623 lies at offset 608, k = 19, and so takes the twentieth list element, from the
    // chunk of offset 480: rssi -55. The carriage return remains because getline removes only the
    // newline.
    EXPECT_EQ(lines[624], "0,623,-55,6,37,623,-623.5,2.0,4,1\r");
}

// A capture name that cannot be made (the folder cannot be made, or the name
// would be too long) costs the capture only: the packet goes out, the record
// starts afresh as after a capture that worked, and one line names the folder.
TEST_F(AoaAssemblyTest, CaptureNameFailureCostsTheCaptureOnly) {
    AoaConfig saving;
    saving.sampling = "1";
    saving.save = "\"yes\"";
    enable(kAoa, saving);
    struct Case {
        const char* name;
        bool file_in_place_of_the_folder;
        std::string announced;
    };
    // The padded text still converts to 624, so its chunks are accepted, but the count goes into
    // the file name as received, spaces included.
    const Case cases[] = {{"file in place of the folder", true, "624"},
                          {"count text padded to a name too long", false, "\"" + std::string(300, ' ') + "624\""}};
    const Value id("01:AB:23:CD:45:EF");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file_in_place_of_the_folder) std::ofstream(dir / "raw_data") << "a file in the folder's place";
        engine.clear();
        // Error lines add up over the cases, hence the comparison with the number before this one.
        const std::size_t lines_before = capture_errors.lines().size();
        for (int k : shuffled_chunk_order()) {
            Chunk chunk = chunk_of(kAoa, k);
            chunk.samples_length = c.announced;
            router->onMessage(chunk_text(chunk));
        }
        ASSERT_EQ(engine.size(), 1u);
        EXPECT_EQ(parse_json(engine[0])["acc_data"]["rssi"].as_array().size(), 20u);
        // The lookup still finds the keys: the emptied record stays in its place instead of being
        // removed.
        EXPECT_TRUE(record(router->aoa_raw_data(), id, Value(1), Value(37))->rssi.empty()) << "a fresh record";
        ASSERT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
        const std::vector<std::string> lines = capture_errors.lines();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_THAT(lines.back(), testing::HasSubstr((dir / "raw_data").string()));
        // Clears the way for the next case, which needs a real folder here. remove takes a file or
        // an empty folder, so a capture left behind by the second case would make it throw.
        std::filesystem::remove(dir / "raw_data");
    }
}

// The open records of both features within a budget that a few chunks fill.
class OpenRecordBudgetTest : public RouterFixture {
protected:
    // The member initialiser has already filled out from outputs(); just the error lines are
    // redirected, so that the tests can count them.
    OpenRecordBudgetTest() {
        out.errors = [this](std::string line) { error_lines.push_back(std::move(line)); };
    }

    // Chunk k of a measurement of handle h, its rssi a text of rssi_size bytes.
    void send(AoaAssembler& assembler, int handle, int k = 0, std::size_t rssi_size = 10000, int samples = 32) {
        Chunk c = measurement_chunk(Chunk{}, k);
        c.handle = std::to_string(handle);
        c.rssi = "\"" + std::string(rssi_size, 'r') + "\"";
        c.sample_count = samples;
        // The assembler's address decides the feature, and a CL AoA chunk carries that feature's
        // command and handle key.
        if (&assembler == &cl_aoa) {
            c.command = kClAoa.command;
            c.handle_key = kClAoa.handle_key;
        }
        Value message = parse_json(chunk_text(c));
        // This calls the assembler directly, past the router and any acknowledgement, so the
        // initial settings with their count of 624 apply.
        assembler.handle_raw_result(message, message["identifier"], SamplesUse::take, out, captures);
    }
    // Looks no further than the handle level, which is enough as each handle here uses one
    // channel. A discard therefore has to remove the emptied handle level too for this to turn
    // false.
    static bool has(const AoaAssembler& assembler, int handle) {
        const HandleRecords* handles = assembler.records().find(Value("01:AB:23:CD:45:EF"));
        return handles && handles->find(Value(handle));
    }

    // Both assemblers share this one budget. It is declared before them because members are built
    // in order of declaration and each assembler is given it at construction.
    OpenRecordBudget budget{100000};
    AoaAssembler aoa{AOA_BRANCH, budget}, cl_aoa{CL_AOA_BRANCH, budget};
    Outputs out = outputs();
    std::vector<std::string> error_lines;
    Captures captures{CaptureFolder{dir}, writers};
};

// When a chunk would take the open records past the budget, those that have
// waited longest for a chunk go first, whatever their feature.
TEST_F(OpenRecordBudgetTest, TheRecordsThatWaitedLongestAreDiscardedFirst) {
    // Six chunks of 10000 rssi bytes fit within 100000 and a seventh does not, so a chunk counts
    // for more than its rssi text. After the second chunk for handle 1 the order from oldest to
    // newest is 2, 3, 4, 5, 1, and discarding 2 alone makes room.
    for (int handle = 1; handle <= 5; ++handle) send(aoa, handle);
    send(aoa, 1, 1);  // handle 1 is the latest now
    EXPECT_TRUE(error_lines.empty());
    send(cl_aoa, 6);
    EXPECT_TRUE(has(aoa, 1));
    EXPECT_FALSE(has(aoa, 2));
    EXPECT_TRUE(has(aoa, 3));
    EXPECT_TRUE(has(cl_aoa, 6));
    EXPECT_LE(budget.bytes(), budget.limit());
    ASSERT_EQ(error_lines.size(), 1u);
    EXPECT_THAT(error_lines[0], testing::StartsWith("Open aoa record discarded, "));
    EXPECT_THAT(error_lines[0], testing::HasSubstr("(open AoA and CL AoA records may hold 100000 bytes): identifier "
                                                   "01:AB:23:CD:45:EF, handle 2, channel 37"));

    // However many come, the records stay within the budget, and the lines do not follow each discard.
    for (int handle = 7; handle < 57; ++handle) send(cl_aoa, handle);
    EXPECT_LE(budget.bytes(), budget.limit());
    EXPECT_TRUE(has(cl_aoa, 56));
    EXPECT_FALSE(has(aoa, 1));
    // At over 10000 bytes each, at most nine records fit, so the 50 new ones force more than 40
    // discards; fewer than 10 lines shows that the reporting is held back.
    EXPECT_LT(error_lines.size(), 10u);
    EXPECT_TRUE(console.empty());
}

TEST_F(OpenRecordBudgetTest, AChunkThatDoesNotFitEvenAloneIsAnErrorAndChangesNothing) {
    send(aoa, 1);
    send(aoa, 2);
    const std::size_t bytes = budget.bytes();
    // The text alone exceeds the whole budget, so no discard could make room. The size has to be
    // tested before older records are given up, or handles 1 and 2 would be lost for nothing.
    EXPECT_THROW(send(aoa, 3, 0, 200000), JsonError);
    EXPECT_TRUE(has(aoa, 1) && has(aoa, 2) && !has(aoa, 3));
    EXPECT_EQ(budget.bytes(), bytes);
    EXPECT_TRUE(error_lines.empty());
}

// What leaves a record leaves the count: samples replaced at their offset,
// and the whole record once it is emitted.
TEST_F(OpenRecordBudgetTest, WhatLeavesARecordLeavesTheCount) {
    // Here the 200 samples make up most of the weight, as the rssi text has 10 bytes. A repeat
    // adds a little to the per-chunk lists and replaces the samples, so the count may grow, but by
    // less than 1000 bytes each time.
    send(aoa, 1, 0, 10, 200);
    const std::size_t one_chunk = budget.bytes();
    for (int n = 0; n < 50; ++n) send(aoa, 1, 0, 10, 200);  // the same offset again
    EXPECT_LT(budget.bytes(), one_chunk + 50 * 1000) << "replaced samples are not counted";

    for (int k = 1; k < 20; ++k) send(aoa, 1, k, 10, 8);
    ASSERT_EQ(engine.size(), 1u);
    // The first chunk, 50 repeats and 19 further offsets make 70 entries; fewer would mean that
    // the record was discarded and begun anew on the way.
    EXPECT_EQ(parse_json(engine[0])["acc_data"]["rssi"].as_array().size(), 70u) << "nothing was discarded";
    EXPECT_TRUE(error_lines.empty());
    EXPECT_LT(budget.bytes(), 1000u) << "an emitted record keeps only its keys";
    EXPECT_TRUE(has(aoa, 1));
}

TEST_F(RouterFixture, AnEnableAcknowledgementTakesItsFeaturesRecordsOutOfTheCount) {
    for (const AoaFeature& f : {kAoa, kClAoa}) router->onMessage(chunk_text(chunk_of(f, 0)));
    const std::size_t both = router->open_records().bytes();
    // Both sections are in the file, yet each acknowledgement empties the records of its own
    // feature alone. The second brings the count to exactly 0, so no keys stay counted, unlike
    // after an emitted packet.
    write_config("{" + AoaConfig{}.section("aoa") + ", " + AoaConfig{}.section("cl_aoa") + "}");
    router->onMessage(enable_ack("RTLS_CMD_AOA_ENABLE"));
    const std::size_t cl_aoa_only = router->open_records().bytes();
    EXPECT_GT(cl_aoa_only, 0u);
    EXPECT_LT(cl_aoa_only, both);
    router->onMessage(enable_ack("RTLS_CMD_CL_AOA_ENABLE"));
    EXPECT_EQ(router->open_records().bytes(), 0u);
}

}  // namespace
}  // namespace webproxy::test
