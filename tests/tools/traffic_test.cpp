// The simulator's model and messages: the tone plan, the chunking of AoA
// measurements and HADM procedures as the back end does it, the malformed
// raw results, the generator's round structure, and the scene file.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "formats/json_reader.hpp"
#include "tests/support/contains.hpp"
#include "tools/common/backend_messages.hpp"
#include "tools/common/scene.hpp"
#include "tools/common/traffic.hpp"

namespace webproxy::tools::test {
namespace {

using webproxy::test::contains;

// Counting distinct values and pinning both ends proves full coverage: 2402 to 2481 holds exactly
// 80 whole MHz values, so 80 different tones within those bounds leave no gap and no repeat.
TEST(RadioModel, TonePlanHopsOverEveryFrequencyOnce) {
    std::set<int> frequencies;
    for (int k = 0; k < kHadmToneCount; ++k) frequencies.insert(hadm_tone_frequency_mhz(k));
    EXPECT_EQ(frequencies.size(), 80u);
    EXPECT_EQ(*frequencies.begin(), 2402);
    EXPECT_EQ(*frequencies.rbegin(), 2481);
    EXPECT_EQ(hadm_tone_frequency_mhz(0), 2402);
    EXPECT_NE(hadm_tone_frequency_mhz(1), 2403);  // table order is not frequency order
    // Tone indices run from 0 to 79, and the nearest value on either side of that range must
    // throw.
    EXPECT_THROW(hadm_tone_frequency_mhz(-1), std::out_of_range);
    EXPECT_THROW(hadm_tone_frequency_mhz(80), std::out_of_range);
}

TEST(RadioModel, AntennaPathsAndChannelsFollowTheirTables) {
    // Indexed by configuration id, 0 to 7. The path count does not simply grow with the id: it
    // falls back to 2 at id 4 and reaches 4 again at ids 6 and 7.
    const int paths[] = {1, 2, 3, 4, 2, 3, 4, 4};
    for (int id = 0; id < 8; ++id) EXPECT_EQ(hadm_antenna_paths(id), paths[id]) << id;
    EXPECT_THROW(hadm_antenna_paths(8), std::out_of_range);
    // Channels 37, 38 and 39 are the BLE advertising channels and sit outside the 2 MHz ladder of
    // the data channels. Channel 10 is 2404 + 2 * 10 = 2424, while channel 11 jumps to 2428
    // because 2426 belongs to channel 38.
    const std::map<int, double> mhz = {{0, 2404}, {10, 2424}, {11, 2428}, {36, 2478}, {37, 2402}, {38, 2426}, {39, 2480}};
    for (const auto& [channel, f] : mhz) EXPECT_EQ(ble_channel_frequency_hz(channel), f * 1e6) << channel;
    EXPECT_THROW(ble_channel_frequency_hz(40), std::out_of_range);
}

TEST(RadioModel, ProcedureSidesAgreeOnTonesAndTicksFollowTheDistance) {
    std::mt19937_64 rng(3);
    EXPECT_EQ(rtt_ticks_for_distance(3.125), 1);
    EXPECT_EQ(rtt_ticks_for_distance(31.25), 10);
    // Configuration 7 has four antenna paths, which the path count below relies on. At 3.125 m per
    // tick, 12.5 m is exactly four ticks, so the expected mean involves no rounding.
    const auto p = simulate_hadm_procedure(12.5, 7, rng);
    ASSERT_EQ(p.initiator.size(), 80u);
    ASSERT_EQ(p.reflector.size(), 80u);
    double ticks = 0;
    for (std::size_t k = 0; k < 80; ++k) {
        EXPECT_EQ(p.initiator[k].freq_mhz, p.reflector[k].freq_mhz);
        EXPECT_EQ(p.initiator[k].paths.size(), 4u);
        // The loss list and the tone status must agree in both directions: a listed index has the
        // lost status, and an unlisted one does not.
        const bool lost = std::ranges::find(p.lost_tones, static_cast<int>(k)) != p.lost_tones.end();
        EXPECT_EQ(p.initiator[k].status == kStatusLost, lost) << k;
        ticks += static_cast<double>(p.initiator[k].pk_rtt_ticks);
    }
    // The mean over all tones is compared, lost ones included. Four ticks on 80 tones sum to 320,
    // and the 0.6 m margin accepts sums from 305 to 335.
    EXPECT_NEAR(ticks / 80.0 * 3.125, 12.5, 0.6);
    EXPECT_LE(p.lost_tones.size(), 3u);
}

TEST(BackendMessages, AoaMeasurementIsCutIntoChunksOf32) {
    // Both kinds share the same chunking; they differ in the command name and in the member that
    // holds the handle.
    for (const bool cl_aoa : {false, true}) {
        AoaMeasurement m;
        m.cl_aoa = cl_aoa;
        m.identifier = "01:AB:23:CD:45:EF";
        m.handle = 9;
        m.channel = 4;
        m.samples.resize(624);
        // Each sample carries its own index as i and the negated index as q, so a chunk's content
        // shows which part of the measurement it was cut from.
        for (int s = 0; s < 624; ++s) m.samples[s] = {s, -s};
        const auto chunks = aoa_chunk_texts(m);
        ASSERT_EQ(chunks.size(), 20u);
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            EXPECT_TRUE(contains(chunks[k], cl_aoa ? "RTLS_CMD_CL_AOA_RESULT_RAW" : "RTLS_CMD_AOA_RESULT_RAW"));
            // The plain AoA name is not a substring of the CL one, because CL_ stands in the
            // middle, so a text search is enough to tell the kinds apart.
            EXPECT_EQ(contains(chunks[k], "RTLS_CMD_AOA_RESULT_RAW"), !cl_aoa);
            const Value doc = parse_json(chunks[k]);
            EXPECT_EQ(doc["identifier"].as_string(), "01:AB:23:CD:45:EF");
            const auto& payload = doc["message"]["payload"];
            EXPECT_EQ(payload[cl_aoa ? "syncHandle" : "connHandle"].as_int64(), 9);
            EXPECT_EQ(payload["offset"].as_int64(), static_cast<std::int64_t>(32 * k));
            EXPECT_EQ(payload["samplesLength"].as_int64(), 624);
            EXPECT_EQ(payload["channel"].as_int64(), 4);
            const auto& samples = payload["samples"].as_array();
            // Chunk 19 starts at 19 * 32 = 608 and holds the remaining 624 - 608 = 16 samples.
            ASSERT_EQ(samples.size(), k == 19 ? 16u : 32u);
            EXPECT_EQ(samples.front()["i"].as_int64(), static_cast<std::int64_t>(32 * k));
            // The sum is unsigned, so it is cast before the minus sign is applied; negating it
            // first would wrap. For chunk 19 the value is -(608 + 16 - 1) = -623.
            EXPECT_EQ(samples.back()["q"].as_int64(), -static_cast<std::int64_t>(32 * k + samples.size() - 1));
        }
    }
}

TEST(BackendMessages, HadmProcedureInterleavesRunsOfBothRoles) {
    std::mt19937_64 rng(4);
    const auto p = simulate_hadm_procedure(3.0, 7, rng);
    for (const bool reflector_first : {false, true}) {
        const auto texts = hadm_procedure_texts("01:AB:23:CD:45:EF", 5, 7, p, 20, reflector_first);
        // 80 tones at 20 per message make four runs, and each run is sent once per role.
        ASSERT_EQ(texts.size(), 8u);
        std::map<std::string, int> tones_per_role;
        for (std::size_t k = 0; k < texts.size(); ++k) {
            const Value doc = parse_json(texts[k]);
            const auto& payload = doc["message"]["payload"];
            const std::string role = payload["role"].as_string();
            // Even positions belong to the role that goes first. With reflector_first set, text 0
            // is the reflector's and text 1 the initiator's; without it the two swap.
            EXPECT_EQ(role, (k % 2 == 0) == reflector_first ? "HADM_REFLECTOR" : "HADM_INITIATOR") << k;
            // The integer division gives both texts of a pair the same offset: texts 0 and 1 have
            // 0, texts 6 and 7 have 60.
            EXPECT_EQ(payload["offset"].as_int64(), static_cast<std::int64_t>(20 * (k / 2)));
            EXPECT_EQ(payload["samplesLength"].as_int64(), 80);
            EXPECT_EQ(payload["numAntennaPaths"].as_int64(), 4);
            EXPECT_EQ(payload["connHandle"].as_int64(), 5);
            const auto& tones = payload["samples"].as_array();
            tones_per_role[role] += static_cast<int>(tones.size());
            for (std::size_t j = 0; j < tones.size(); ++j) {
                const Value& tone = tones[j];
                const auto& side = role == "HADM_INITIATOR" ? p.initiator : p.reflector;
                // The offset plus the position within the message is the tone's index in the whole
                // procedure, so a run taken from the wrong place or the wrong side shows up here.
                const auto& expected = side[payload["offset"].as_int64() + static_cast<std::int64_t>(j)];
                EXPECT_EQ(tone["freq"].as_int64(), expected.freq_mhz);
                EXPECT_EQ(tone["status"].as_string(), expected.status);
                EXPECT_EQ(tone["pkRttTicks"].as_int64(), expected.pk_rtt_ticks);
                EXPECT_EQ(tone["dcOffset"]["i"].as_int64(), expected.dc_offset.i);
                EXPECT_EQ(tone["ant3Sample"]["q"].as_int64(), expected.paths[3].q);
            }
        }
        EXPECT_EQ(tones_per_role["HADM_INITIATOR"], 80);
        EXPECT_EQ(tones_per_role["HADM_REFLECTOR"], 80);
    }
}

// Each malformed raw result must fail in the proxy before it reaches any
// state: here, the member that the proxy reads first and finds unusable.
TEST(BackendMessages, MalformedRawResultsFailBeforeTouchingAnyState) {
    // Returns a reference into the document, so the checks that use it keep the parsed value in a
    // local variable first; a temporary would be gone before the payload is read.
    auto payload_of = [](const Value& doc) -> const Value& { return doc["message"]["payload"]; };
    // Each check looks for the one defect its kind is named after. Only bad_json may fail to
    // parse; the other kinds must be valid JSON, since their checks parse the text without
    // catching anything.
    const std::map<Malformed, std::function<bool(const std::string&)>> fails = {
        {Malformed::bad_json, [](const std::string& t) { try { parse_json(t); return false; } catch (const JsonError&) { return true; } }},
        {Malformed::top_level_array, [](const std::string& t) { return parse_json(t).is_array(); }},
        {Malformed::no_identifier, [](const std::string& t) { return !parse_json(t).as_object().contains("identifier"); }},
        {Malformed::no_payload, [](const std::string& t) { return !parse_json(t)["message"].as_object().contains("payload"); }},
        {Malformed::payload_not_object, [](const std::string& t) { return parse_json(t)["message"]["payload"].is_array(); }},
        {Malformed::no_handle, [&](const std::string& t) { const Value d = parse_json(t); return !payload_of(d).as_object().contains("connHandle"); }},
        {Malformed::bad_offset, [&](const std::string& t) { const Value d = parse_json(t); return payload_of(d)["offset"].is_string() && payload_of(d)["offset"].as_string() == "first"; }},
        {Malformed::wrong_sample_count, [&](const std::string& t) { const Value d = parse_json(t); return contains(t, "RTLS_CMD_AOA_RESULT_RAW") && payload_of(d)["samplesLength"].as_int64() != 624; }},
        {Malformed::unknown_raw_kind, [](const std::string& t) { return !contains(t, "RTLS_CMD_AOA_RESULT_RAW") && !contains(t, "RTLS_CMD_CL_AOA_RESULT_RAW") && !contains(t, "RTLS_CMD_HADM_RESULT_RAW") && parse_json(t).as_object().contains("identifier"); }},
    };
    // Ties the table to the number of kinds, so that a kind added to that count cannot go without
    // a check here.
    ASSERT_EQ(fails.size(), static_cast<std::size_t>(kMalformedKinds));
    std::mt19937_64 rng(5);
    // Several kinds pick the HADM or the AoA command at random, so each kind is drawn four times
    // to give both a chance to appear.
    for (const auto& [kind, check] : fails)
        for (int n = 0; n < 4; ++n) {
            const std::string text = malformed_text(kind, "01:AB:23:CD:45:EF", rng);
            // Even the text that is cut in half keeps this marker, because the command is written
            // ahead of the samples.
            EXPECT_TRUE(contains(text, "RESULT_RAW")) << malformed_name(kind);
            EXPECT_TRUE(check(text)) << malformed_name(kind) << ": " << text;
        }
}

TEST(BackendMessages, PlainTwinHasTheSizeButNoMarker) {
    AoaMeasurement m;
    // 40 samples give two chunks, of 32 and 8 samples, so the twin is tried on a full and on a
    // partial one.
    m.samples.resize(40);
    for (const auto& text : aoa_chunk_texts(m)) {
        const auto twin = plain_twin(text);
        EXPECT_EQ(twin.size(), text.size());
        EXPECT_FALSE(contains(twin, "RESULT_RAW"));
        EXPECT_TRUE(contains(twin, "RTLS_CMD_AOA_RESULT_TWN"));
    }
}

TEST(Traffic, RoundsAreDeterministicAndCountedAsSent) {
    const Scene scene = default_scene(3, {"aoa", "cl_aoa", "hadm"}, 2);
    TrafficOptions options;
    options.seed = 42;
    options.malformed_rate = 0.1;
    TrafficGenerator a(scene, options), b(scene, options);
    options.seed = 43;
    TrafficGenerator c(scene, options);
    // Generators a and b share seed 42 and must agree text for text, here and in each round; c
    // runs on seed 43 and must differ in each round.
    EXPECT_EQ(a.acknowledgements(), b.acknowledgements());
    std::map<std::string, std::uint64_t> marked;
    std::uint64_t total = 0, non_raw = 0;
    for (int round = 0; round < 6; ++round) {
        const auto texts = a.next_round();
        EXPECT_EQ(texts, b.next_round());
        EXPECT_NE(texts, c.next_round());
        // Both variables start afresh in each round, so a device may send another procedure in the
        // next round without counting as interleaved.
        std::string hadm_owner;
        std::set<std::string> finished_hadm;
        for (const auto& t : texts) {
            ++total;
            if (!contains(t, "RESULT_RAW")) ++non_raw;
            // Some malformed texts also carry a regular command together with an originator, for
            // example those without a handle, so these tallies can exceed the counts of regular
            // messages.
            for (const char* cmd : {"RTLS_CMD_AOA_RESULT_RAW", "RTLS_CMD_CL_AOA_RESULT_RAW", "RTLS_CMD_HADM_RESULT_RAW", kEvtTruth})
                if (contains(t, cmd) && contains(t, "\"originator\"")) ++marked[cmd];
            // HADM procedures never interleave: the proxy keeps one tone table.
            if (contains(t, "RTLS_CMD_HADM_RESULT_RAW") && contains(t, "\"originator\"") && contains(t, "\"role\"")) {
                // Only regular HADM messages have a role, so malformed ones, which may fall
                // between two runs of a procedure, do not reach this point.
                const std::string id = parse_json(t)["identifier"].as_string();
                // A change of identifier closes the previous owner's procedure. The order A A B B
                // passes, while A B A fails at the last text because A was marked finished when B
                // began.
                if (id != hadm_owner) {
                    EXPECT_FALSE(finished_hadm.contains(id)) << id;
                    if (!hadm_owner.empty()) finished_hadm.insert(hadm_owner);
                    hadm_owner = id;
                }
            }
        }
    }
    const auto& counts = a.counts();
    // Three devices over six rounds give 18, one measurement and one procedure per device and
    // round.
    EXPECT_EQ(counts.aoa_measurements, 18u);
    EXPECT_EQ(counts.hadm_procedures, 18u);
    // Eight messages per procedure are four runs from each of the two roles, 144 messages in all.
    EXPECT_EQ(counts.hadm_messages, 18u * 8);
    EXPECT_GT(counts.malformed, 0u);
    // Every text handed out must be booked under exactly one of these counters; a text counted
    // twice or not at all breaks the sum.
    EXPECT_EQ(total, counts.aoa_chunks + counts.cl_aoa_chunks + counts.hadm_messages + counts.truths + counts.statuses +
                         counts.malformed);
    // The acknowledgements were fetched outside the rounds, so the loop has not seen them and they
    // are added here.
    EXPECT_EQ(non_raw + counts.acks, counts.non_raw());
    // This one can be exact, since no malformed text uses the truth event.
    EXPECT_EQ(marked[kEvtTruth], counts.truths);
    // Malformed texts may be cut short, so at least the regular chunks carry their names.
    EXPECT_GE(marked["RTLS_CMD_AOA_RESULT_RAW"], counts.aoa_chunks);
    EXPECT_GE(marked["RTLS_CMD_HADM_RESULT_RAW"], counts.hadm_messages);
}

TEST(Traffic, PlainTwinsRelayTheSameTraffic) {
    const Scene scene = default_scene(2, {"aoa", "hadm"}, 0);
    // With equal seeds the two generators must stay in step, so the twin option may change the
    // wording of a text but not the order or the random draws.
    TrafficGenerator raw(scene, {.seed = 9}), twins(scene, {.seed = 9, .plain_twins = true});
    const auto r = raw.next_round(), t = twins.next_round();
    ASSERT_EQ(r.size(), t.size());
    for (std::size_t k = 0; k < r.size(); ++k) {
        // Texts without the marker pass through plain_twin unchanged, so this also requires equal
        // truths and status reports.
        EXPECT_EQ(t[k], plain_twin(r[k]));
        EXPECT_FALSE(contains(t[k], "RESULT_RAW"));
    }
    EXPECT_EQ(twins.counts().aoa_measurements, 0u);
    // The scene has no cl_aoa feature, so AoA chunks and HADM messages are all there is to turn
    // into twins.
    EXPECT_EQ(twins.counts().plain_twins, raw.counts().aoa_chunks + raw.counts().hadm_messages);
}

TEST(Scene, FileGivesDevicesAndSettings) {
    const Scene s = parse_scene(R"({"tone_antenna_config_id": 4, "aoa_antennas": 8, "hadm_tones_per_message": 16,
        "devices": [{"identifier": "AA:BB", "distance_m": 2.5, "angle_deg": -10, "features": ["hadm"]},
                    {"identifier": "CC:DD", "conn_handle": 7, "period_s": 30}]})");
    EXPECT_EQ(s.tone_antenna_config_id, 4);
    EXPECT_EQ(s.aoa_array.antennas, 8);
    EXPECT_EQ(s.hadm_tones_per_message, 16);
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].identifier, "AA:BB");
    EXPECT_TRUE(s.devices[0].hadm);
    EXPECT_FALSE(s.devices[0].aoa);
    EXPECT_EQ(s.devices[0].distance_m, 2.5);
    // The second device lists no features, which switches all three on.
    EXPECT_TRUE(s.devices[1].aoa && s.devices[1].cl_aoa && s.devices[1].hadm);
    EXPECT_EQ(s.devices[1].conn_handle, 7);
    const Position p = position_at(s.devices[0], 0.0);
    EXPECT_EQ(p.distance_m, 2.5);

    // In order: no devices, a device without an identifier, an unknown feature, a configuration id
    // above the highest valid one, 7, and an array at the top level. The exception type is left
    // open.
    for (const char* bad : {R"({"devices": []})", R"({"devices": [{"distance_m": 1}]})",
                            R"({"devices": [{"identifier": "A", "features": ["radar"]}]})",
                            R"({"tone_antenna_config_id": 8, "devices": [{"identifier": "A"}]})", "[]"})
        EXPECT_ANY_THROW(parse_scene(bad)) << bad;
}

TEST(Scene, ProxyConfigurationMatchesTheScene) {
    const Scene s = default_scene(1, {"aoa"}, 6);
    const Value config = parse_json(proxy_configuration_text(s, true));
    // The third argument of default_scene has to arrive here, although the scene's device does
    // only AoA.
    EXPECT_EQ(config["hadm_parameters"]["hadm_config"]["toneAntennaConfigId"].as_int64(), 6);
    EXPECT_EQ(config["aoa_parameters"]["aoa_orvix"]["aoa_sampling_control"].as_int64(), 1);
    EXPECT_EQ(config["cl_aoa_parameters"]["cl_aoa_config"]["cl_aoa_sampling_control"].as_int64(), 1);
    EXPECT_EQ(config["aoa_parameters"]["aoa_save_raw_data"].as_string(), "yes");
    // The flag decides whether raw data is saved: true gives "yes" for AoA above, false gives "no"
    // for HADM here.
    EXPECT_EQ(parse_json(proxy_configuration_text(s, false))["hadm_parameters"]["hadm_save_raw_data"].as_string(), "no");
}

}  // namespace
}  // namespace webproxy::tools::test
