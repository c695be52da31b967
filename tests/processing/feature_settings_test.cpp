// Loading the feature settings on enable acknowledgements: values and kinds,
// the step order that decides what a failure part-way leaves, and what a
// failed load does to the acknowledgement and the raw state.

#include <gtest/gtest.h>

#include "formats/json_reader.hpp"
#include "router_fixture.hpp"

namespace webproxy::test {
namespace {

// Drives a router with enable acknowledgements after writing the configuration file they load,
// then reads the settings back. A load first discards the feature's raw data, then reads the file,
// then assigns the settings one step at a time, so the point of failure decides what has changed.
// Only after a load that succeeds does the acknowledgement reach front_ends; a failure leaves
// onMessage as an exception. Most checks compare the settings as a list in load order, in which a
// position stands for a step.
const char* const kFeatures[] = {"aoa", "cl_aoa"};

// Gives a reference into the router, so it shows the state after the latest load, not a snapshot;
// in_load_order makes the copies that are compared later.
const AoaSettings& settings_of(const Router& router, const std::string& feature) {
    return feature == "aoa" ? router.aoa_settings() : router.cl_aoa_settings();
}
std::string enable_command(const std::string& feature) {
    return feature == "aoa" ? "RTLS_CMD_AOA_ENABLE" : "RTLS_CMD_CL_AOA_ENABLE";
}

// The settings in the order in which a load assigns them.
std::vector<Value> in_load_order(const AoaSettings& s) {
    // The order matters: FailurePartWayKeepsEarlierAssignments counts assigned steps by position.
    // The sampling control feeds two places, the selected antenna at index 2 and the filtering at
    // the very end.
    return {s.algo, s.algo_speed, s.selected_ant, s.ant_type, Value(s.save_raw), s.slot_duration, s.sample_rate,
            s.filtering};
}

// Loaded first: every value differs from kSecond.
const AoaConfig kFirst{};
// The values are raw JSON, so texts bring their own quotes and 21.0 stays a real. The sampling
// control 33 selects antenna 2 and, being odd, turns filtering on.
const AoaConfig kSecond{"\"esprit\"", "3.5", "33", "\"lumarq_aoa_triangular_ant\"", "\"YES\"", "7", "21.0", ""};

class FeatureSettingsTest : public RouterFixture {
protected:
    // Loads config for feature through an acknowledgement; false when the load raised.
    bool enable(const std::string& feature, const AoaConfig& config) {
        // The file is replaced whole and holds this one section, so an acknowledgement for another
        // feature would fail after this call.
        write_config("{" + config.section(feature) + "}");
        try {
            router->onMessage(enable_ack(enable_command(feature)));
            return true;
        } catch (const std::exception&) {
            // The kind of error is dropped here; tests that care about it call onMessage
            // themselves.
            return false;
        }
    }
};

TEST_F(FeatureSettingsTest, InitialValuesBeforeAnyEnable) {
    // Settings copied as configured start as null, the numeric ones as -1 and the save flag as
    // false, which tells "not loaded yet" from the loaded values used below.
    for (const AoaSettings* s : {&router->aoa_settings(), &router->cl_aoa_settings()})
        EXPECT_EQ(in_load_order(*s), (std::vector<Value>{nullptr, nullptr, nullptr, nullptr, false, -1, -1, -1}));
    EXPECT_TRUE(router->hadm_settings().tone_antenna_config_id.is_null());
    EXPECT_TRUE(router->hadm_settings().algo.is_null());
    EXPECT_FALSE(router->hadm_settings().save_raw);
}

TEST_F(FeatureSettingsTest, LoadKeepsKindsAsConfiguredAndIsRelayedUnchanged) {
    for (const std::string feature : kFeatures) {
        SCOPED_TRACE(feature);
        // Emptied for each feature, so the comparison below sees this feature's acknowledgement
        // alone.
        front_ends.clear();
        ASSERT_TRUE(enable(feature, kSecond));
        EXPECT_EQ(in_load_order(settings_of(*router, feature)),
                  (std::vector<Value>{"esprit", 3.5, 2, "lumarq_aoa_triangular_ant", true, 7, 21.0, 1}));
        // The kinds are checked separately, so the test does not depend on whether 21 and 21.0
        // compare equal.
        EXPECT_TRUE(settings_of(*router, feature).sample_rate.is_real());
        EXPECT_TRUE(settings_of(*router, feature).slot_duration.is_integer());
        EXPECT_EQ(front_ends, std::vector<std::string>{enable_ack(enable_command(feature))});
    }
    EXPECT_TRUE(console.empty());
}

TEST_F(FeatureSettingsTest, SamplingControlGivesAntennaAndFiltering) {
    struct Case {
        const char* sampling;
        int selected_ant;
        int filtering;
    };
    // From 32 up the control selects antenna 2, below it antenna 1, and its lowest bit gives the
    // filtering: 31 gives 1 and 1, 32 gives 2 and 0. The value 64 has the bit worth 32 clear and
    // still selects antenna 2. The last value is 2 to the power 64 plus 1: cut to 64 bits it would
    // be 1 and select antenna 1, and rounded to a double it would lose its odd bit.
    for (const Case c : {Case{"0", 1, 0}, {"31", 1, 1}, {"32", 2, 0}, {"33", 2, 1}, {"64", 2, 0},
                         {"18446744073709551617", 2, 1}}) {
        SCOPED_TRACE(c.sampling);
        AoaConfig config;
        config.sampling = c.sampling;
        ASSERT_TRUE(enable("aoa", config));
        EXPECT_EQ(router->aoa_settings().selected_ant, Value(c.selected_ant));
        EXPECT_EQ(router->aoa_settings().filtering, Value(c.filtering));
    }
}

TEST_F(FeatureSettingsTest, SaveFlagIsYesInAnyLetterCase) {
    struct Case {
        const char* flag;
        bool save;
    };
    // The whole text must match: "y" is too short, and "yes " with a space at the end is not
    // trimmed.
    for (const Case c : {Case{"\"yes\"", true}, {"\"YES\"", true}, {"\"yEs\"", true}, {"\"no\"", false},
                         {"\"y\"", false}, {"\"true\"", false}, {"\"\"", false}, {"\"yes \"", false}}) {
        SCOPED_TRACE(c.flag);
        AoaConfig config;
        config.save = c.flag;
        ASSERT_TRUE(enable("cl_aoa", config));
        EXPECT_EQ(router->cl_aoa_settings().save_raw, c.save);
    }
}

// A load that fails part-way keeps the values assigned before the failing
// step and leaves the later settings as they were.
TEST_F(FeatureSettingsTest, FailurePartWayKeepsEarlierAssignments) {
    struct Case {
        const char* omit;        // member left out
        const char* sampling;    // or an unusable sampling control
        const char* save;        // or an unusable save flag
        // With "save" left out this is 4: algorithm, speed, antenna and antenna type are new,
        // while the flag and the three settings after it stay old.
        std::size_t assigned;    // settings in load order that take the new values
    };
    // A sampling control that is a text or null fails at the antenna step, as a missing one does,
    // so these cases also stop at 2. A save flag of true or 1 stops at 4.
    const Case cases[] = {
        {"algo", "33", "\"YES\"", 0},     {"speed", "33", "\"YES\"", 1},  {"sampling", "33", "\"YES\"", 2},
        {"radio", "33", "\"YES\"", 2},    {"ant_type", "33", "\"YES\"", 3}, {"save", "33", "\"YES\"", 4},
        {"slot", "33", "\"YES\"", 5},     {"rate", "33", "\"YES\"", 6},    {"", "\"33\"", "\"YES\"", 2},
        {"", "null", "\"YES\"", 2},       {"", "33", "true", 4},           {"", "33", "1", 4},
    };
    for (const std::string feature : kFeatures) {
        // A complete load of the second configuration gives the reference for the values that a
        // broken load should still assign.
        ASSERT_TRUE(enable(feature, kSecond));
        const auto complete = in_load_order(settings_of(*router, feature));
        for (const Case& c : cases) {
            SCOPED_TRACE(feature + " omit=" + c.omit + " sampling=" + c.sampling + " save=" + c.save);
            // Back to the first configuration before each case; otherwise values left by the
            // previous case would pass for newly assigned ones.
            ASSERT_TRUE(enable(feature, kFirst));
            const auto before = in_load_order(settings_of(*router, feature));
            AoaConfig second = kSecond;
            second.omit = c.omit;
            second.sampling = c.sampling;
            second.save = c.save;
            front_ends.clear();
            EXPECT_FALSE(enable(feature, second));
            EXPECT_TRUE(front_ends.empty()) << "a failed load must not relay the acknowledgement";
            const auto after = in_load_order(settings_of(*router, feature));
            for (std::size_t i = 0; i < after.size(); ++i)
                EXPECT_EQ(after[i], i < c.assigned ? complete[i] : before[i]) << "setting " << i;
        }
    }
}

// 31.5 passes the antenna test and fails only where its lowest bit is taken,
// the last step.
TEST_F(FeatureSettingsTest, SamplingControlWithFractionFailsAtFiltering) {
    ASSERT_TRUE(enable("aoa", kFirst));
    AoaConfig config = kSecond;
    // Below 32, so antenna 1 is assigned and the steps after it run; filtering keeps the 0 from
    // the first load.
    config.sampling = "31.5";
    EXPECT_FALSE(enable("aoa", config));
    EXPECT_EQ(in_load_order(router->aoa_settings()),
              (std::vector<Value>{"esprit", 3.5, 1, "lumarq_aoa_triangular_ant", true, 7, 21.0, 0}));
}

TEST_F(FeatureSettingsTest, UnreadableOrInvalidFileChangesNoSettingButDiscardsRawState) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
    };
    for (const Case c : {Case{"missing", nullptr}, {"not JSON", "{\"aoa_parameters\": "}, {"empty", ""},
                         {"top level not an object", "[1, 2]"}, {"section not an object", "{\"aoa_parameters\": 5}"}}) {
        SCOPED_TRACE(c.name);
        // Both features are loaded so that the chunk below meets known radio settings and the
        // comparison has values to lose.
        ASSERT_TRUE(enable("aoa", kFirst));
        ASSERT_TRUE(enable("cl_aoa", kFirst));
        Chunk chunk;
        chunk.samples_length = "180";  // what kFirst's radio settings expect
        router->onMessage(chunk_text(chunk));
        ASSERT_EQ(router->aoa_raw_data().size(), 1u);
        const auto before = in_load_order(router->aoa_settings());
        std::filesystem::remove(config_path);
        if (c.content) write_config(c.content);
        front_ends.clear();
        EXPECT_ANY_THROW(router->onMessage(enable_ack("RTLS_CMD_AOA_ENABLE")));
        // The chunk is gone although nothing could be loaded: discarding comes before the file is
        // opened.
        EXPECT_TRUE(router->aoa_raw_data().empty());
        EXPECT_EQ(in_load_order(router->aoa_settings()), before);
        EXPECT_TRUE(front_ends.empty());
        // The exception carries the error to the caller; the router itself prints nothing.
        EXPECT_TRUE(console.empty());

        // The next message is handled normally.
        router->onMessage("hello");
        EXPECT_EQ(front_ends, std::vector<std::string>{"hello"});
    }
}

TEST_F(FeatureSettingsTest, ParseErrorOfFileIsAConfigurationError) {
    write_config("{oops}");
    // A parser error is passed on as ConfigurationError, the same type as for a missing or wrong
    // member.
    EXPECT_THROW(router->onMessage(enable_ack("RTLS_CMD_HADM_ENABLE")), ConfigurationError);
    EXPECT_TRUE(console.empty()) << "only raw results print the parse line";
}

TEST_F(FeatureSettingsTest, HadmLoadInStepOrder) {
    const std::string good =
        R"({"hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 3}, "hadm_raw_analyze_algo": 2.0, "hadm_save_raw_data": "Yes"}})";
    write_config(good);
    router->onMessage(enable_ack("RTLS_CMD_HADM_ENABLE"));
    EXPECT_EQ(router->hadm_settings().tone_antenna_config_id, Value(3));
    EXPECT_EQ(router->hadm_settings().algo, Value(2.0));
    EXPECT_TRUE(router->hadm_settings().save_raw);

    // Save flag that is not a text: the two earlier steps took effect.
    write_config(
        R"({"hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 5}, "hadm_raw_analyze_algo": "x", "hadm_save_raw_data": false}})");
    // The file above changes the id from 3 to 5 and the algorithm from 2.0 to "x"; the flag stays
    // true from the first load because its own step failed.
    front_ends.clear();
    EXPECT_THROW(router->onMessage(enable_ack("RTLS_CMD_HADM_ENABLE")), ConfigurationError);
    EXPECT_EQ(router->hadm_settings().tone_antenna_config_id, Value(5));
    EXPECT_EQ(router->hadm_settings().algo, Value("x"));
    EXPECT_TRUE(router->hadm_settings().save_raw);
    EXPECT_TRUE(front_ends.empty());

    // No hadm_config: nothing assigned.
    write_config(R"({"hadm_parameters": {"hadm_raw_analyze_algo": "y", "hadm_save_raw_data": "no"}})");
    EXPECT_THROW(router->onMessage(enable_ack("RTLS_CMD_HADM_ENABLE")), ConfigurationError);
    // The id is read first, so its missing parent stops the load before "y" is assigned.
    EXPECT_EQ(router->hadm_settings().algo, Value("x"));
}

TEST_F(FeatureSettingsTest, EachAcknowledgementLoadsOnlyItsOwnFeature) {
    write_config("{" + kSecond.section("aoa") + ", " + kSecond.section("cl_aoa") + "}");
    // Chunks are stored even before any enable, which gives each feature something to discard.
    router->onMessage(chunk_text(Chunk{}));
    Chunk cl;
    cl.command = "RTLS_CMD_CL_AOA_RESULT_RAW";
    cl.handle_key = "syncHandle";
    router->onMessage(chunk_text(cl));
    ASSERT_EQ(router->aoa_raw_data().size(), 1u);
    ASSERT_EQ(router->cl_aoa_raw_data().size(), 1u);

    // The file holds both sections, so an untouched AoA state shows that the acknowledgement
    // selects the section, not what the file offers.
    router->onMessage(enable_ack("RTLS_CMD_CL_AOA_ENABLE"));
    EXPECT_TRUE(router->cl_aoa_raw_data().empty());
    EXPECT_EQ(router->cl_aoa_settings().algo, Value("esprit"));
    EXPECT_EQ(router->aoa_raw_data().size(), 1u);
    EXPECT_TRUE(router->aoa_settings().algo.is_null());

    router->onMessage(enable_ack("RTLS_CMD_AOA_ENABLE"));
    EXPECT_TRUE(router->aoa_raw_data().empty());
    EXPECT_EQ(router->aoa_settings().algo, Value("esprit"));
    EXPECT_TRUE(router->hadm_settings().algo.is_null());
}

TEST_F(FeatureSettingsTest, AcknowledgementNeedsSuccessAnywhereInTheText) {
    write_config("{" + kSecond.section("aoa") + "}");
    // Without RTLS_SUCCESS this is an ordinary message: relayed, with nothing loaded.
    router->onMessage(R"({"command": "RTLS_CMD_AOA_ENABLE", "status": "RTLS_FAIL"})");
    EXPECT_TRUE(router->aoa_settings().algo.is_null());
    // This text is not JSON and has the two words in reverse order, so recognition cannot rest on
    // parsing or on their order.
    router->onMessage("RTLS_SUCCESS first, then the command: RTLS_CMD_AOA_ENABLE");
    EXPECT_EQ(router->aoa_settings().algo, Value("esprit"));
    EXPECT_EQ(front_ends, (std::vector<std::string>{R"({"command": "RTLS_CMD_AOA_ENABLE", "status": "RTLS_FAIL"})",
                                                    "RTLS_SUCCESS first, then the command: RTLS_CMD_AOA_ENABLE"}));
}

// One text that acknowledges two features loads both; a failing first load
// stops the later ones.
TEST_F(FeatureSettingsTest, SeveralAcknowledgementsInOneTextRunInOrder) {
    const std::string both = "RTLS_CMD_AOA_ENABLE RTLS_CMD_HADM_ENABLE RTLS_SUCCESS";
    write_config("{" + kSecond.section("aoa") +
                 R"(, "hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 1}, "hadm_raw_analyze_algo": "h", "hadm_save_raw_data": "no"}})");
    router->onMessage(both);
    EXPECT_EQ(router->aoa_settings().algo, Value("esprit"));
    EXPECT_EQ(router->hadm_settings().algo, Value("h"));

    AoaConfig broken = kSecond;
    broken.algo = "\"other\"";
    // The algorithm is assigned before the speed is found missing, so AoA ends with "other", while
    // HADM keeps "h" because its load is not reached.
    broken.omit = "speed";
    write_config("{" + broken.section("aoa") +
                 R"(, "hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 1}, "hadm_raw_analyze_algo": "g", "hadm_save_raw_data": "no"}})");
    EXPECT_THROW(router->onMessage(both), ConfigurationError);
    EXPECT_EQ(router->aoa_settings().algo, Value("other"));
    EXPECT_EQ(router->hadm_settings().algo, Value("h"));
    // The first text was relayed once although it loaded two features; the failed one was not
    // relayed.
    EXPECT_EQ(front_ends.size(), 1u);
}

}  // namespace
}  // namespace webproxy::test
