// The command line read to a record: every accepted form, every refusal
// with its error line, and the help text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/arguments.hpp"

namespace webproxy {
namespace {

using Args = std::vector<std::string>;

// The smallest command line that parses: the six required options, with ports 1 to 4 so that a
// mixed-up pair shows. Most cases add to it, and since a later value wins, an option appended here
// overrides the one given.
const Args full = {"--webproxy_port_bk", "1", "--webproxy_port_frnt", "2", "--raw_calc_port_out", "3",
                   "--raw_calc_port_in", "4", "--configuration_file", "conf.json", "--lock_dir", "lock"};

// Takes args by value, so the shared full stays as it is. The order matters: with(full, more) puts
// more last, where it overrides, while with(more, full) puts it in front of other options.
Args with(Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One command line that reads to a record.
struct Accepted {
    // Shown by SCOPED_TRACE when a check of this case fails.
    const char* name;
    Args args;
    // Filled by position: back-end port, front-end port, raw_calc out, raw_calc in, configuration
    // file, lock directory, allowed origins. Members left out keep their defaults.
    Arguments expected;
};

TEST(CommandLine, ReadsTheOptionsInEveryAcceptedForm) {
    const Arguments plain{1, 2, 3, 4, "conf.json", "lock", {}};
    // What the forms show: "--c" begins two options but is read as --configuration_file;
    // "--configuration_file=" gives an empty path, not a missing value; and the "=" inside "a
    // b/=c" stays part of the path. A port may carry a plus sign, as in "+65535". Repeating
    // --allow_origin appends where repeating any of the six replaces, so the origin placed before
    // full comes first in the expected list.
    const Accepted cases[] = {
        {"in order", full, plain},
        {"any order, = form and unambiguous prefixes",
         {"--lock=lock", "--raw_calc_port_i", "4", "--c=conf.json", "--webproxy_port_f=2", "--raw_calc_port_o", "3",
          "--webproxy_port_b", "1"},
         plain},
        {"the later of two values wins", with(full, {"--webproxy_port_bk=9", "--lock_dir", "other"}),
         {9, 2, 3, 4, "conf.json", "other", {}}},
        {"port limits and a sign", with(full, {"--webproxy_port_bk", "0", "--webproxy_port_frnt", "+65535"}),
         {0, 65535, 3, 4, "conf.json", "lock", {}}},
        {"paths are taken as they are", with(full, {"--configuration_file=", "--lock_dir", "a b/=c"}),
         {1, 2, 3, 4, "", "a b/=c", {}}},
        {"allowed origins add up, in order",
         with({"--allow_origin", "http://rtls-ui.local:8080"}, with(full, {"--allow=null", "--a", "https://x"})),
         {1, 2, 3, 4, "conf.json", "lock", {"http://rtls-ui.local:8080", "null", "https://x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome is a variant: a record, a usage error or a help request, among others that a
        // test may hold it against.
        const auto outcome = parse_arguments("webproxy", c.args);
        // The message is evaluated only when the check fails, so the error is not fetched from an
        // outcome that holds a record. A failure here leaves the test, and the cases after it do
        // not run.
        ASSERT_TRUE(std::holds_alternative<Arguments>(outcome)) << std::get<UsageError>(outcome).text;
        const auto& got = std::get<Arguments>(outcome);
        // Compared member by member, so that a failure names the option that was misread.
        EXPECT_EQ(got.webproxy_port_bk, c.expected.webproxy_port_bk);
        EXPECT_EQ(got.webproxy_port_frnt, c.expected.webproxy_port_frnt);
        EXPECT_EQ(got.raw_calc_port_out, c.expected.raw_calc_port_out);
        EXPECT_EQ(got.raw_calc_port_in, c.expected.raw_calc_port_in);
        EXPECT_EQ(got.configuration_file, c.expected.configuration_file);
        EXPECT_EQ(got.lock_dir, c.expected.lock_dir);
        EXPECT_EQ(got.allow_origin, c.expected.allow_origin);
        // No case gives --monitor_port, so this holds it to its default: reading the other options
        // must not set it.
        EXPECT_EQ(got.monitor_port, c.expected.monitor_port);
    }
}

// Checking a configuration file needs none of the six options; "--c" still
// stands for --configuration_file, "--ch" for the check.
TEST(CommandLine, CheckConfigurationNeedsNoOtherOption) {
    // Uses EXPECT because ASSERT returns without a value, which a lambda with a result cannot do.
    // After a failed parse it returns no value, and the test goes on to the next command line.
    const auto check_of = [](const Args& args) {
        const auto outcome = parse_arguments("webproxy", args);
        EXPECT_TRUE(std::holds_alternative<Arguments>(outcome)) << testing::PrintToString(args);
        return std::holds_alternative<Arguments>(outcome) ? std::get<Arguments>(outcome).check_configuration
                                                          : std::nullopt;
    };
    EXPECT_EQ(check_of({"--check_configuration", "a.json"}), "a.json");
    // "--ch" is the shortest part that tells the check from --configuration_file, as the two share
    // "--c".
    EXPECT_EQ(check_of({"--ch=b.json"}), "b.json");
    // The six options may stand beside the check; a service's own command line can thus be reused
    // with the check appended.
    EXPECT_EQ(check_of(with(full, {"--check_configuration", "c.json"})), "c.json");
    EXPECT_EQ(check_of(full), std::nullopt);
}

// The optional options, each absent by default.
TEST(CommandLine, OptionalOptionsReadTheirValues) {
    // Like check_of above, but gives back the whole record; a refused command line is reported
    // here and then read as a default record.
    const auto read = [](const Args& args) {
        const auto outcome = parse_arguments("webproxy", args);
        EXPECT_TRUE(std::holds_alternative<Arguments>(outcome)) << testing::PrintToString(args);
        return std::holds_alternative<Arguments>(outcome) ? std::get<Arguments>(outcome) : Arguments{};
    };
    EXPECT_EQ(read(full).monitor_port, std::nullopt);
    EXPECT_EQ(read(with(full, {"--monitor_port", "8080"})).monitor_port, 8080);
    // Port 0 must stay distinct from an absent option, which is why the member is an optional and
    // not a number with 0 for "off". "--m" is enough, as no other option begins so.
    EXPECT_EQ(read(with({"--m=0"}, full)).monitor_port, 0);

    EXPECT_FALSE(read(full).exit_on_back_end_loss);
    EXPECT_TRUE(read(with(full, {"--exit_on_back_end_loss"})).exit_on_back_end_loss);
    EXPECT_TRUE(read(with({"--e"}, full)).exit_on_back_end_loss);  // a flag takes no value: "--lock_dir" follows

    EXPECT_EQ(read(full).raw_data_limit, std::nullopt);
    // A suffix multiplies by a power of 1024 in either case: 300K is 300 * 1024 = 307200. The 16
    // GiB entry is shifted as a 64-bit number, since 16 << 30 is 2^34 and does not fit in an int.
    // The last count is 2^34 - 1, which gives 2^64 - 2^30 bytes; one more GiB would be 2^64, and
    // that is among the refusals below.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"1", 1},           {"307200", 307200}, {"300K", 307200},           {"300k", 307200},
        {"64M", 64 << 20},  {"1G", 1 << 30},    {"16g", std::uint64_t{16} << 30},
        {"17179869183G", std::uint64_t{17179869183} << 30},  // the largest count of GiB in 64 bits
    };
    for (const auto& [text, bytes] : sizes)
        EXPECT_EQ(read(with(full, {"--raw_data_limit", text})).raw_data_limit, bytes) << text;
    // "--raw_d" is the shortest part that leaves out the two --raw_calc options.
    EXPECT_EQ(read(with({"--raw_d=2M"}, full)).raw_data_limit, std::uint64_t{2} << 20);
}

// A leading part that stands for one of the six required options stands for
// it still, whatever options were added since.
TEST(CommandLine, EveryUnambiguousLeadingPartOfTheSixOptionsStaysUnambiguous) {
    // Written out here, apart from the parser's own list, so that an option added there cannot
    // change what this test expects.
    const std::vector<std::string> six = {"--webproxy_port_bk", "--webproxy_port_frnt", "--raw_calc_port_out",
                                          "--raw_calc_port_in", "--configuration_file", "--lock_dir"};
    int checked = 0;
    for (const auto& name : six) {
        // Starts at length 3: the two dashes and one letter.
        for (std::size_t length = 3; length <= name.size(); ++length) {
            const std::string part = name.substr(0, length);
            const auto begins = [&](const std::string& other) { return other.starts_with(part); };
            // Skips a part that several of the six begin with: "--webproxy_port_" fits two and is
            // skipped, "--webproxy_port_b" fits one and is tried. Only the six are counted, so a
            // newer option sharing the part does not excuse a refusal. A complete name is tried
            // even if another name were to begin with it.
            if (std::count_if(six.begin(), six.end(), begins) != 1 && part != name) continue;
            ++checked;
            // "7" is good both as a port and as a path, and full supplies the rest, so a refusal
            // can only come from how the name was matched.
            const auto outcome = parse_arguments("webproxy", with(full, {part + "=7"}));
            EXPECT_TRUE(std::holds_alternative<Arguments>(outcome))
                << part << ": " << std::get<UsageError>(outcome).text;
        }
    }
    // With the present names 37 parts are tried: 2 and 4 for the webproxy ports, 3 and 2 for the
    // raw_calc ports, 18 for the configuration file and 8 for the lock directory. The bound
    // catches a skip condition that lets almost nothing through.
    EXPECT_GT(checked, 30);  // the loop did look at them
}

// One command line that is refused, and the error line it must give.
struct Refused {
    Args args;
    // Only what follows "proxy-name: error: "; the test adds the usage, this prefix and the line
    // end.
    std::string error;
};

// The message quotes the value as it was typed, suffix included.
std::string size_error(const std::string& value) {
    return "argument --raw_data_limit: invalid size value: '" + value +
           "' (a whole number of bytes above 0, with an optional K, M or G)";
}

TEST(CommandLine, RefusesWithUsageAndOneErrorLine) {
    // The usage precedes each error, on a single line without wrapping. A new option has to be
    // added here and in the help test below.
    const std::string usage =
        "usage: proxy-name [-h] --webproxy_port_bk WEBPROXY_PORT_BK --webproxy_port_frnt WEBPROXY_PORT_FRNT "
        "--raw_calc_port_out RAW_CALC_PORT_OUT --raw_calc_port_in RAW_CALC_PORT_IN --configuration_file "
        "CONFIGURATION_FILE --lock_dir LOCK_DIR [--allow_origin ALLOW_ORIGIN] [--monitor_port MONITOR_PORT] "
        "[--check_configuration FILE] [--exit_on_back_end_loss] [--raw_data_limit RAW_DATA_LIMIT]\n";
    // Rules worth knowing: only the options still missing are listed, in the order of the usage
    // line. A number too large for 64 bits is a bad port, not a bad int. "-1" is taken as a value,
    // yet "--webproxy_port_bk" after --lock_dir is not. Unknown words are gathered into one error.
    // 17179869184G is 2^34 GiB, or 2^64 bytes, one step past the largest size. After "--" nothing
    // is read as an option, so the --lock_dir there counts as missing, and missing options are
    // reported ahead of the leftover words.
    const Refused cases[] = {
        {{},
         "the following arguments are required: --webproxy_port_bk, --webproxy_port_frnt, --raw_calc_port_out, "
         "--raw_calc_port_in, --configuration_file, --lock_dir"},
        {{"--lock_dir", "x", "--raw_calc_port_in=4"},
         "the following arguments are required: --webproxy_port_bk, --webproxy_port_frnt, --raw_calc_port_out, "
         "--configuration_file"},
        {with(full, {"--webproxy_port_bk", "abc"}), "argument --webproxy_port_bk: invalid int value: 'abc'"},
        {with(full, {"--raw_calc_port_o=1.5"}), "argument --raw_calc_port_out: invalid int value: '1.5'"},
        {with(full, {"--webproxy_port_frnt", ""}), "argument --webproxy_port_frnt: invalid int value: ''"},
        {with(full, {"--monitor_port", "http"}), "argument --monitor_port: invalid int value: 'http'"},
        {with(full, {"--raw_calc_port_in", "65536"}),
         "argument --raw_calc_port_in: invalid port value: '65536' (a port is 0 to 65535)"},
        {with(full, {"--webproxy_port_bk", "-1"}),
         "argument --webproxy_port_bk: invalid port value: '-1' (a port is 0 to 65535)"},
        {with(full, {"--webproxy_port_bk", "99999999999999999999"}),
         "argument --webproxy_port_bk: invalid port value: '99999999999999999999' (a port is 0 to 65535)"},
        {with(full, {"--webproxy_port", "5"}),
         "ambiguous option: --webproxy_port could match --webproxy_port_bk, --webproxy_port_frnt"},
        {with(full, {"--raw=5"}),
         "ambiguous option: --raw could match --raw_calc_port_out, --raw_calc_port_in, --raw_data_limit"},
        {with(full, {"--lock_dir"}), "argument --lock_dir: expected one argument"},
        {with(full, {"--allow_origin"}), "argument --allow_origin: expected one argument"},
        {with(full, {"--lock_dir", "--webproxy_port_bk", "1"}), "argument --lock_dir: expected one argument"},
        {with(full, {"stray", "--verbose", "-x"}), "unrecognized arguments: stray --verbose -x"},
        {with(full, {"--exit_on_back_end_loss=yes"}), "argument --exit_on_back_end_loss: ignored explicit argument 'yes'"},
        {with(full, {"--exit_on_back_end_loss", "yes"}), "unrecognized arguments: yes"},
        {with(full, {"--raw_data_limit"}), "argument --raw_data_limit: expected one argument"},
        {with(full, {"--raw_data_limit", "0"}), size_error("0")},
        {with(full, {"--raw_data_limit", "1.5G"}), size_error("1.5G")},
        {with(full, {"--raw_data_limit", "300KB"}), size_error("300KB")},
        {with(full, {"--raw_data_limit", "G"}), size_error("G")},
        {with(full, {"--raw_data_limit", "17179869184G"}), size_error("17179869184G")},
        {with({"--webproxy_port_bk"}, {"1", "--", "--lock_dir", "l"}),
         "the following arguments are required: --webproxy_port_frnt, --raw_calc_port_out, --raw_calc_port_in, "
         "--configuration_file, --lock_dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A name other than "webproxy" shows that both the usage and the error line take the name
        // passed in.
        const auto outcome = parse_arguments("proxy-name", c.args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(outcome));
        // Compares the whole text, so a second error line or a missing line end fails too.
        EXPECT_EQ(std::get<UsageError>(outcome).text, usage + "proxy-name: error: " + c.error + "\n");
    }
}

TEST(CommandLine, HelpListsEveryOptionWithItsHelpText) {
    // Help wins over other complaints: it is given with the required options missing, with all of
    // them present and after a stray word. "--he" shows that it can be shortened like the other
    // options.
    for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--he"}, with(full, {"-h"}), Args{"stray", "-h"}}) {
        const auto outcome = parse_arguments("webproxy", args);
        ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome)) << testing::PrintToString(args);
        // Help texts start at column 24. An option whose left part leaves no room for that, such
        // as --monitor_port, has its text on the next line, while --lock_dir just fits. --version
        // is listed among the options but is not in the usage line.
        EXPECT_EQ(std::get<HelpRequest>(outcome).text,
                  "usage: webproxy [-h] --webproxy_port_bk WEBPROXY_PORT_BK --webproxy_port_frnt WEBPROXY_PORT_FRNT "
                  "--raw_calc_port_out RAW_CALC_PORT_OUT --raw_calc_port_in RAW_CALC_PORT_IN --configuration_file "
                  "CONFIGURATION_FILE --lock_dir LOCK_DIR [--allow_origin ALLOW_ORIGIN] [--monitor_port MONITOR_PORT] "
                  "[--check_configuration FILE] [--exit_on_back_end_loss] [--raw_data_limit RAW_DATA_LIMIT]\n"
                  "\n"
                  "Process input arguments.\n"
                  "\n"
                  "options:\n"
                  "  -h, --help            show this help message and exit\n"
                  "  --version             show the program's version and exit\n"
                  "  --webproxy_port_bk WEBPROXY_PORT_BK\n"
                  "                        Websocket port\n"
                  "  --webproxy_port_frnt WEBPROXY_PORT_FRNT\n"
                  "                        Websocket port\n"
                  "  --raw_calc_port_out RAW_CALC_PORT_OUT\n"
                  "                        Websocket port\n"
                  "  --raw_calc_port_in RAW_CALC_PORT_IN\n"
                  "                        Websocket port\n"
                  "  --configuration_file CONFIGURATION_FILE\n"
                  "                        Full path to configuration file\n"
                  "  --lock_dir LOCK_DIR   Full path to lock dir\n"
                  "  --allow_origin ALLOW_ORIGIN\n"
                  "                        Web origin also allowed for front ends (repeatable)\n"
                  "  --monitor_port MONITOR_PORT\n"
                  "                        Port of the monitoring page and metrics (off when absent)\n"
                  "  --check_configuration FILE\n"
                  "                        Check a configuration file: print what each feature would load, then "
                  "exit (status 0 when all three load)\n"

                  "  --exit_on_back_end_loss\n"
                  "                        End with status 1 once an open back-end connection has ended\n"
                  "  --raw_data_limit RAW_DATA_LIMIT\n"
                  "                        Bytes of capture files kept, oldest removed first (suffix K, M or G: "
                  "powers of 1024)\n");
    }
}

}  // namespace
}  // namespace webproxy
