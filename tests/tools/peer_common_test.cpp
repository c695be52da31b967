// What the three peers share: reading ports from the command line and
// writing the summary file.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_line.hpp"
#include "tools/common/cli.hpp"
#include "tools/common/summary_file.hpp"

namespace webproxy::tools::test {
namespace {

using webproxy::test::TempDir;

// The argument vector dies on return, so the result is usable only if Options keeps its own copies
// of the texts. The last list names the options that take a value.
Options options_of(std::vector<std::string> args) {
    CommandLine line(std::move(args));
    return Options(line.argc(), line.argv(), "usage", {}, {"port"});
}

TEST(PeerOptions, PortIsCheckedForRangeOnce) {
    struct Case {
        std::vector<std::string> args;
        bool allow_zero;
        int expected;  // -1: UsageError
        const char* message;
    };
    // Both spellings, with a space and with an equals sign, are covered. allow_zero moves the
    // lower bound and also changes the message, so 0 is refused with "1 to 65535" and 65536 with
    // "0 to 65535".
    const Case cases[] = {
        {{}, true, 0, ""},  // the fallback
        {{"--port", "0"}, true, 0, ""},
        {{"--port=65535"}, false, 65535, ""},
        {{"--port", "1"}, false, 1, ""},
        {{"--port", "0"}, false, -1, "--port must be 1 to 65535"},
        {{"--port", "65536"}, true, -1, "--port must be 0 to 65535"},
        {{"--port", "-1"}, true, -1, "--port must be 0 to 65535"},
        {{"--port", "80x"}, true, -1, "--port needs a whole number, not 80x"},
    };
    for (const auto& c : cases) {
        const Options o = options_of(c.args);
        const std::string label = c.args.empty() ? "(none)" : c.args.back();
        if (c.expected >= 0) {
            EXPECT_EQ(o.port("port", 0, c.allow_zero), c.expected) << label;
            continue;
        }
        // Caught by hand because the text of the error counts too; without the failure inside the
        // try, a call that does not throw would pass unnoticed.
        try {
            o.port("port", 0, c.allow_zero);
            ADD_FAILURE() << label << " was accepted";
        } catch (const UsageError& e) {
            EXPECT_STREQ(e.what(), c.message) << label;
        }
    }
}

TEST(PeerSummaryFile, ReplacesTheFileAndReportsAFailedWrite) {
    TempDir dir;
    // The old text has 26 characters and the new one 14, so a write that did not truncate the file
    // would leave a tail.
    const auto path = dir.write_file("summary.json", "an earlier, longer summary");
    EXPECT_TRUE(write_summary_file(path.string(), "{\"packets\": 3}", "engine_standin"));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\"packets\": 3}");

    // The folder does not exist; the failure comes back as false, not as an exception.
    EXPECT_FALSE(write_summary_file((dir / "missing" / "summary.json").string(), "{}", "engine_standin"));
}

}  // namespace
}  // namespace webproxy::tools::test
