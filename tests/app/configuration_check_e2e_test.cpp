// webproxy --check_configuration FILE through the real binary: what each
// feature would load, or why not, on standard output; status 0 only when
// every feature loads; nothing started.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy::test {
namespace {

// AoA with filtering (624 samples), CL AoA without (trunc((74 / 2.0 + 8) * 4) = 180).
std::string configuration(const AoaConfig& cl_aoa = {}, const char* tone_antenna_config_id = "7") {
    // The values are pasted into the file as JSON text, so strings bring their own quotes. The
    // check reports the sampling value 33 as antenna 2 and filtering 1. The CL AoA section keeps
    // the helper's defaults unless a case passes its own.
    AoaConfig aoa;
    aoa.algo = "\"esprit\"";
    aoa.sampling = "33";
    aoa.ant_type = "\"lumarq_aoa_triangular_ant\"";
    aoa.save = "\"YES\"";
    return configuration_text({aoa.section("aoa"), cl_aoa.section("cl_aoa"), hadm_section(tone_antenna_config_id)});
}

// Takes the name without its section's prefix: "ant_type" leaves out cl_aoa_ant_type when the
// section is written as cl_aoa.
AoaConfig cl_aoa_without(const char* member) {
    AoaConfig config;
    config.omit = member;
    return config;
}

struct CheckCase {
    const char* name;
    std::optional<std::string> content;  // none: no file at the path
    // 0 when all three features load and can handle results, otherwise 1.
    int status;
    std::vector<std::string> lines;  // standard output, whole; "{}" stands for the file's path
};

// Fills in the path, which is known only once the temporary directory exists. Only the first "{}"
// is replaced; a line without one comes back unchanged.
std::string with_path(std::string line, const std::string& path) {
    const auto at = line.find("{}");
    return at == std::string::npos ? line : line.replace(at, 2, path);
}

TEST(ConfigurationCheck, TellsWhatEachFeatureWouldLoadAndEndsWithZeroOnlyWhenAllLoad) {
    const std::string aoa_loads =
        "aoa: loads: aoa_raw_analyze_algo \"esprit\", aoa_algo_search_speed 2, antenna 2 and filtering 1 (from "
        "aoa_sampling_control), aoa_ant_type \"lumarq_aoa_triangular_ant\", saving raw data yes, aoa_slot_durations "
        "2.0, aoa_sample_rate 4; a measurement has 624 samples";
    const std::string cl_aoa_loads =
        "cl_aoa: loads: cl_aoa_raw_analyze_algo \"music\", cl_aoa_algo_search_speed 2, antenna 1 and filtering 0 "
        "(from cl_aoa_sampling_control), cl_aoa_ant_type \"plain_ant\", saving raw data no, cl_aoa_slot_durations "
        "2.0, cl_aoa_sample_rate 4; a measurement has 180 samples";
    // The reason alone; the case without a file puts each feature's name in front, as all three
    // fail alike.
    const std::string cannot_open =
        "does not load: cannot open configuration file '{}': No such file or directory";
    // The HADM case shows that loading is not enough: id 9 is read without complaint, but it lies
    // outside 0 to 7, so the status is 1. The closing line counts the failures, with "fails" for
    // one and "fail" for three.
    const CheckCase cases[] = {
        {"every feature loads",
         configuration(),
         0,
         {aoa_loads, cl_aoa_loads,
          "hadm: loads: toneAntennaConfigId 7, hadm_raw_analyze_algo \"vennic\", saving raw data no; 4 antenna paths",
          "configuration file '{}' is good: every feature loads"}},
        {"a member missing",
         configuration(cl_aoa_without("ant_type")),
         1,
         {aoa_loads,
          "cl_aoa: does not load: configuration file '{}': missing member 'cl_aoa_parameters \u2192 cl_aoa_ant_type'",
          "configuration file '{}' is not good: 1 of 3 features fails (cl_aoa)"}},
        {"loads, but no HADM result could be handled",
         configuration({}, "9"),
         1,
         {"hadm: loads: toneAntennaConfigId 9, hadm_raw_analyze_algo \"vennic\", saving raw data no; but every HADM "
          "result would fail: no tone antenna configuration id 9 (toneAntennaConfigId is 0 to 7)"}},
        {"the example that the package ships",
         read_file(std::filesystem::path(WEBPROXY_SOURCE_DIR) / "packaging/example.json"),
         0,
         {"configuration file '{}' is good: every feature loads"}},
        {"no file",
         std::nullopt,
         1,
         {"aoa: " + cannot_open, "cl_aoa: " + cannot_open, "hadm: " + cannot_open,
          "configuration file '{}' is not good: 3 of 3 features fail (aoa, cl_aoa, hadm)"}},
    };
    TempDir dir;
    const auto path = dir / "webproxy.json";
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the case before; otherwise the case without content would check that
        // one. Removing a path that does not exist is not an error.
        std::filesystem::remove(path);
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the process starts.
        if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
        ProxyProcess check({"--check_configuration", path.string()});
        const auto status = check.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited_with(c.status)) << check.transcript();
        const auto out = check.lines(Stream::out);
        // One line for each of the three features and one for the verdict, whatever the result.
        EXPECT_EQ(out.size(), 4u) << check.transcript();
        // Looks for each expected line anywhere in the output. A case may list only the lines it
        // is about; the count above still catches extra ones.
        for (const std::string& line : c.lines)
            EXPECT_NE(std::find(out.begin(), out.end(), with_path(line, path.string())), out.end())
                << with_path(line, path.string()) << "\n" << check.transcript();
        // A feature that fails to load is a result of the check, not an error of the program, so
        // it too is told on standard output.
        EXPECT_TRUE(check.lines(Stream::err).empty()) << check.transcript();
    }
}

// Given with the proxy's own options (as a service's command line would be),
// it starts nothing: no back end is waited for and no lock directory made.
// Without a file to check it is a command-line error, as before.
TEST(ConfigurationCheck, StartsNothingAndItsCommandLineErrorsStayStatusTwo) {
    TempDir dir;
    const auto config = dir / "webproxy.json";
    std::ofstream(config) << configuration();
    auto arguments = proxy_arguments(ProxyPorts::pick(), config, dir / "lock");
    // The option is appended in its short form to a complete command line, so the check has to
    // take precedence over a normal start.
    arguments.insert(arguments.end(), {"--ch", config.string()});
    ProxyProcess check(arguments);
    const auto status = check.wait_exit();
    // Nothing listens on the back-end port picked here, so a proxy that had started would keep
    // running.
    ASSERT_TRUE(status.has_value()) << "it does not wait for the back end";
    EXPECT_TRUE(status->exited_with(0)) << check.transcript();
    EXPECT_FALSE(std::filesystem::exists(dir / "lock"));

    ProxyProcess no_file({"--check_configuration"});
    ASSERT_TRUE(no_file.wait_exit().has_value());
    // Status 2 marks a wrong command line, apart from the 1 of a configuration that is not good,
    // so that a calling script can tell them apart.
    EXPECT_TRUE(no_file.wait_exit()->exited_with(2));
    EXPECT_TRUE(no_file.wait_for_line("argument --check_configuration: expected one argument", 5s, Stream::err));
}

}  // namespace
}  // namespace webproxy::test
