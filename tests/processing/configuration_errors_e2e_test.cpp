// A configuration file that does not load, through the running proxy: the
// error line names the file, the member's path and the reason (the system's
// own words when the file cannot be read), and the proxy goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

// Puts one broken configuration after another in front of a single running proxy and checks the
// line that each failed load prints on standard output. A case clears the path, puts a file, a
// folder or nothing there, and sends an enable acknowledgement to trigger the load; a plain
// message sent after it shows that relaying goes on. The cases share the proxy and its output, so
// the count at the end covers the whole run.
constexpr std::string_view raise_error = "- WebSocket Proxy Client Raise Error : ";

struct BrokenFile {
    const char* name;
    std::optional<std::string> content;  // none: what is_directory says, else nothing at the path
    const char* command;                 // the enable acknowledgement that loads it
    std::string error;                   // after "configuration file '<path>': " unless it names the file itself
    bool is_directory = false;
};

// The member goes by AoaConfig's short name: "ant_type" here is reported as aoa_ant_type under
// aoa_parameters.
std::string aoa_without(const char* member) {
    AoaConfig config;
    config.omit = member;
    return "{" + config.section("aoa") + "}";
}

// The argument goes into the file as raw JSON, so "\"33\"" makes a text and "31.5" a real number.
std::string aoa_with_sampling(const char* sampling) {
    AoaConfig config;
    config.sampling = sampling;
    return "{" + config.section("aoa") + "}";
}

TEST(ConfigurationErrorsEndToEnd, EachErrorLineNamesTheFileTheMemberAndTheReason) {
    RunningProxy proxy;
    const std::string path = proxy.configuration_file.string();
    const std::string in_file = "configuration file '" + path + "': ";
    const BrokenFile cases[] = {
        {"no file", std::nullopt, "RTLS_CMD_AOA_ENABLE",
         "cannot open configuration file '" + path + "': No such file or directory"},
        {"a directory", std::nullopt, "RTLS_CMD_HADM_ENABLE",
         "cannot read configuration file '" + path + "': Is a directory", true},
        {"not JSON", "{\n  \"aoa_parameters\": {,}\n}", "RTLS_CMD_CL_AOA_ENABLE",
         in_file + "invalid JSON at line 2, column 22 (offset 23): Missing a name for object member."},
        {"top level not an object", "[1]", "RTLS_CMD_AOA_ENABLE", in_file + "the top level: expected object, got array"},
        {"no section", "{}", "RTLS_CMD_CL_AOA_ENABLE", in_file + "missing member 'cl_aoa_parameters'"},
        {"section not an object", R"({"hadm_parameters": 5})", "RTLS_CMD_HADM_ENABLE",
         in_file + "member 'hadm_parameters': expected object, got integer"},
        {"a member missing", aoa_without("ant_type"), "RTLS_CMD_AOA_ENABLE",
         in_file + "missing member 'aoa_parameters \u2192 aoa_ant_type'"},
        {"a member missing two levels down",
         R"({"hadm_parameters": {"hadm_config": {}, "hadm_raw_analyze_algo": 1, "hadm_save_raw_data": "no"}})",
         "RTLS_CMD_HADM_ENABLE", in_file + "missing member 'hadm_parameters \u2192 hadm_config \u2192 toneAntennaConfigId'"},
        {"a save flag that is not a text",
         R"({"hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 1}, "hadm_raw_analyze_algo": 1, "hadm_save_raw_data": false}})",
         "RTLS_CMD_HADM_ENABLE", in_file + "member 'hadm_parameters \u2192 hadm_save_raw_data': expected text, got boolean"},
        {"a sampling control that is a text", aoa_with_sampling("\"33\""), "RTLS_CMD_AOA_ENABLE",
         in_file + "member 'aoa_parameters \u2192 aoa_orvix \u2192 aoa_sampling_control': expected number, got text"},
        {"a sampling control with a fraction", aoa_with_sampling("31.5"), "RTLS_CMD_AOA_ENABLE",
         in_file + "member 'aoa_parameters \u2192 aoa_orvix \u2192 aoa_sampling_control': expected integer, got real"},
    };
    TestFrontEnd front_end = proxy.connect_front_end();
    for (const BrokenFile& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file or a folder here. A leftover folder would keep
        // the next file from being opened for writing, hence remove_all.
        std::filesystem::remove_all(proxy.configuration_file);
        if (c.is_directory) std::filesystem::create_directory(proxy.configuration_file);
        if (c.content) std::ofstream(proxy.configuration_file, std::ios::binary) << *c.content;
        proxy.back_end.send(enable_ack(c.command));
        // The case's name doubles as a plain message. Arriving first at the front end, it also
        // shows that the acknowledgement before it was held back.
        proxy.back_end.send(c.name);  // handled normally after the failed load
        EXPECT_EQ(front_end.receive(), c.name) << "the acknowledgement is not relayed";
        const std::string line = std::string(raise_error) + c.error;
        ASSERT_TRUE(proxy.proxy->wait_for_line(line, 5s, Stream::out)) << proxy.proxy->transcript();
        const auto out = proxy.proxy->lines(Stream::out);
        // Comparing whole lines makes sure that nothing follows the expected reason.
        EXPECT_EQ(std::count(out.begin(), out.end(), line), 1) << "the whole line, once";
    }
    // One error line for each case in total: the plain messages in between raised none.
    EXPECT_EQ(proxy.proxy->count_lines(raise_error, Stream::out), std::size(cases));
}

}  // namespace
}  // namespace webproxy::test
