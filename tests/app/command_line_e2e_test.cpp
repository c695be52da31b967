// The command line in the real binary: the streams, the exit statuses and
// the program's own name. What each command line reads to is in
// arguments_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The real binary: streams, exit statuses and the program's own name.
TEST(CommandLineProcess, HelpAndErrorsEndTheProcessBeforeAnythingStarts) {
    test::TempDir dir;
    const auto renamed = dir / "renamed-proxy";
    std::filesystem::create_symlink(test::proxy_binary(), renamed);

    test::ProxyProcess help({"-h"}, {renamed, dir.path()});
    ASSERT_TRUE(help.wait_exit().has_value());
    EXPECT_TRUE(help.wait_exit()->exited_with(0));
    EXPECT_TRUE(help.lines(test::Stream::err).empty());
    ASSERT_FALSE(help.lines(test::Stream::out).empty());
    EXPECT_TRUE(help.lines(test::Stream::out)[0].starts_with("usage: renamed-proxy [-h] --webproxy_port_bk"));

    // The version: one line, the program's name and a dotted version, wherever it stands.
    for (const Args& args : {Args{"--version"}, Args{"--webproxy_port_bk", "1", "--vers"}}) {
        test::ProxyProcess version(args, {renamed, dir.path()});
        ASSERT_TRUE(version.wait_exit().has_value());
        EXPECT_TRUE(version.wait_exit()->exited_with(0));
        EXPECT_TRUE(version.lines(test::Stream::err).empty());
        ASSERT_EQ(version.lines(test::Stream::out).size(), 1u) << version.transcript();
        EXPECT_THAT(version.lines(test::Stream::out)[0],
                    testing::MatchesRegex("renamed-proxy [0-9]+\\.[0-9]+\\.[0-9]+"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "lock"));

    const auto ports = test::ProxyPorts::pick();
    auto args = test::proxy_arguments(ports, dir / "conf.json", dir / "lock");
    args[1] = "abc";
    test::ProxyProcess refused(args, {renamed, dir.path()});
    ASSERT_TRUE(refused.wait_exit().has_value());
    EXPECT_TRUE(refused.wait_exit()->exited_with(2));
    EXPECT_TRUE(refused.lines(test::Stream::out).empty());
    EXPECT_EQ(refused.lines(test::Stream::err).size(), 2u);
    EXPECT_TRUE(refused.wait_for_line("renamed-proxy: error: argument --webproxy_port_bk: invalid int value: 'abc'",
                                      1s, test::Stream::err))
        << refused.transcript();
    EXPECT_FALSE(std::filesystem::exists(dir / "lock"));
}

}  // namespace
}  // namespace webproxy
