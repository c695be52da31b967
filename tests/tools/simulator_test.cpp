// The back-end simulator apart from its sockets: the settings it reads (and
// the configuration file it writes only when told), the course of a session
// from acknowledgements to summary, the replay source, and the summary.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "formats/json_reader.hpp"
#include "tests/support/contains.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_line.hpp"
#include "tools/common/cli.hpp"
#include "tools/common/simulator_phases.hpp"
#include "tools/common/simulator_settings.hpp"
#include "tools/common/simulator_summary.hpp"

namespace webproxy::tools::test {
namespace {

using webproxy::test::TempDir;
using Clock = SessionPhases::Clock;
using Kind = SessionPhases::Step::Kind;
using namespace std::chrono_literals;

using webproxy::test::contains;

// Goes through a real argument vector, so the tests cover the parsing and the range checks as well
// as the resulting settings.
SimulatorSettings settings_of(std::vector<std::string> args) {
    CommandLine line(std::move(args));
    return read_simulator_settings(line.argc(), line.argv());
}

// Runs a session with no pacing to its close, as the socket would: every
// text handed out is sent. Returns the texts in order.
std::vector<std::string> run_to_close(SessionPhases& phases, Clock::time_point now) {
    std::vector<std::string> sent;
    // The bound turns a session that never ends into a failed test instead of a hanging one.
    for (int steps = 0; steps < 1000; ++steps) {
        auto step = phases.next(now);
        if (step.kind == Kind::close) return sent;
        // The time handed in never moves, so a wait could never run out; a paced session does not
        // belong here.
        EXPECT_EQ(step.kind, Kind::send);
        for (auto& text : step.texts) {
            // The size has to be reported before the text is moved into the list, as a moved-from
            // string no longer has a known length.
            phases.sent(text.size());
            sent.push_back(std::move(text));
        }
    }
    ADD_FAILURE() << "the session never closed";
    return sent;
}

// Reading only records where the configuration should go; write_proxy_configuration is the step
// that creates it. The file is looked for between the two calls to prove that.
TEST(SimulatorSettings, ReadingWritesNoFileTheConfigurationIsAStepOfItsOwn) {
    TempDir dir;
    const auto config = dir / "webproxy.json";
    const auto s = settings_of({"--port", "9100", "--devices", "2", "--tone-config", "7", "--write-config",
                                config.string(), "--save-raw", "no"});
    EXPECT_EQ(s.port, 9100);
    EXPECT_EQ(s.scene.devices.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(config));

    write_proxy_configuration(s);
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    const Value written = parse_json(text.str());
    // The values come from the command line, so the proxy's configuration matches what the
    // simulator will send.
    EXPECT_EQ(written["hadm_parameters"]["hadm_config"]["toneAntennaConfigId"].as_int64(), 7);
    EXPECT_EQ(written["hadm_parameters"]["hadm_save_raw_data"].as_string(), "no");

    // A copy that differs only in its path, which leads into a folder that does not exist. The
    // failed write must surface as a UsageError, like a wrong option.
    auto unwritable = s;
    unwritable.proxy_configuration->path = (dir / "missing" / "webproxy.json").string();
    EXPECT_THROW(write_proxy_configuration(unwritable), UsageError);
    EXPECT_NO_THROW(write_proxy_configuration(settings_of({})));  // nothing asked, nothing written
}

// The faults range from numbers outside their limits to a scene file that cannot be read, and all
// of them end in the same UsageError before a session could start.
TEST(SimulatorSettings, RefusesOutOfRangeValues) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "70000"}, {"--rate", "-1"}, {"--sessions", "0"},
          {"--malformed-rate", "1.5"}, {"--devices", "0"}, {"--scene", "/nonexistent/scene.json"}})
        EXPECT_THROW(settings_of(args), UsageError) << args[0];
}

TEST(SessionPhases, RawPhaseThenPlainTwinsThenSummary) {
    // Rate 0 switches pacing off, so the whole session can run at one fixed moment. One device and
    // one feature give one measurement per round, which keeps the counts below exact.
    auto s = settings_of({"--devices", "1", "--features", "aoa", "--rate", "0", "--rounds", "2", "--plain-twins"});
    const auto start = Clock::now();
    SessionPhases phases(s, start);
    const auto sent = run_to_close(phases, start);

    // One acknowledgement, two rounds of a truth (and a status) and 20 chunks,
    // the same two rounds renamed, the summary.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_TRUE(contains(sent.front(), kCmdAoaEnable));
    EXPECT_TRUE(contains(sent.back(), kEvtSummary));
    std::size_t raw = 0, twins = 0;
    for (const auto& text : sent) {
        raw += contains(text, "RESULT_RAW");
        twins += contains(text, "RESULT_TWN");
    }
    // Two rounds of 20 chunks, from 624 samples at 32 per chunk. The twins must repeat each of
    // them under the other name.
    EXPECT_EQ(raw, 40u);
    EXPECT_EQ(twins, 40u);
    const auto first_twin = std::ranges::find_if(sent, [](const auto& t) { return contains(t, "RESULT_TWN"); });
    // The phases must not mix: from the first twin on, no raw result may follow. If there were no
    // twin at all the range would be empty and this would hold for nothing, which the count of 40
    // above rules out.
    EXPECT_TRUE(std::none_of(first_twin, sent.end(), [](const auto& t) { return contains(t, "RESULT_RAW"); }));

    const auto report = phases.report("done");
    ASSERT_EQ(report.phases.size(), 2u);
    EXPECT_EQ(report.phases[0].name, "raw");
    EXPECT_EQ(report.phases[1].name, "plain_twins");
    // Every message belongs to one of the two phases, the acknowledgement and the summary
    // included.
    EXPECT_EQ(report.phases[0].messages + report.phases[1].messages, sent.size());
    EXPECT_GT(report.phases[0].end_s, 0);
    EXPECT_EQ(report.counts.aoa_measurements, 2u);
    EXPECT_EQ(report.counts.plain_twins, 40u);
}

// Time is passed in by hand, so pacing is tested without sleeping and with exact moments. The
// calls must come in this order, since each call to next can move the session on.
TEST(SessionPhases, KeepsToTheRateAndTheDuration) {
    // One measurement per round at 10 per second: a round every 100 ms, for 250 ms.
    auto s = settings_of({"--devices", "1", "--features", "aoa", "--rate", "10", "--duration", "0.25"});
    const auto t0 = Clock::now();
    SessionPhases phases(s, t0);
    EXPECT_EQ(phases.next(t0).kind, Kind::send);  // the acknowledgement
    EXPECT_EQ(phases.next(t0).kind, Kind::send);  // round 1 is due at once
    const auto wait = phases.next(t0);
    ASSERT_EQ(wait.kind, Kind::wait);
    // The wait names the moment the next round is due: 1 measurement at 10 per second is 100 ms
    // after the first.
    EXPECT_EQ(wait.until, t0 + 100ms);
    EXPECT_EQ(phases.next(t0 + 100ms).kind, Kind::send);  // round 2
    // Round 3 is due at 200 ms, so at 150 ms there is nothing to send.
    EXPECT_EQ(phases.next(t0 + 150ms).kind, Kind::wait);
    // Round 3 would be overdue by now, but the end of the duration goes first: the summary comes
    // alone and counts 2 measurements, not 3.
    const auto last = phases.next(t0 + 250ms);  // the duration is over
    ASSERT_EQ(last.kind, Kind::send);
    ASSERT_EQ(last.texts.size(), 1u);
    EXPECT_TRUE(contains(last.texts[0], kEvtSummary));
    EXPECT_TRUE(contains(last.texts[0], "\"aoa_measurements\": 2"));
    EXPECT_EQ(phases.next(t0 + 250ms).kind, Kind::close);
}

// With no limit on rounds or time, only stop can end this session. It takes effect at the
// following call to next, which gives the summary at once although twins were asked for.
TEST(SessionPhases, StopEndsWithTheSummaryAndNoPlainTwins) {
    auto s = settings_of({"--rate", "0", "--duration", "0", "--plain-twins"});  // no end of its own
    const auto start = Clock::now();
    SessionPhases phases(s, start);
    // Two steps get the session under way, so stop meets it in the raw phase and not before its
    // start.
    phases.next(start);
    phases.next(start);
    phases.stop();
    const auto summary = phases.next(start);
    ASSERT_EQ(summary.kind, Kind::send);
    EXPECT_TRUE(contains(summary.texts.at(0), kEvtSummary));
    EXPECT_EQ(phases.next(start).kind, Kind::close);
    // The twin phase never began, so it must not appear in the report either.
    EXPECT_EQ(phases.report("interrupted").phases.size(), 1u);
}

TEST(SessionPhases, ReplaysAFileLineByLine) {
    TempDir dir;
    // Mixes CRLF and LF ends, two blank lines and a last line without an end. Three messages must
    // come out, with no carriage return left on them and none for the blank lines.
    const auto file = dir.write_file("recorded.txt", "first\r\n\r\n{\"c\": \"RTLS_CMD_AOA_RESULT_RAW\"}\n\nlast");
    auto s = settings_of({"--rate", "0", "--replay", file.string()});
    const auto start = Clock::now();
    SessionPhases phases(s, start);
    const auto sent = run_to_close(phases, start);
    // The three lines and the summary that closes a replay too.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "first");
    EXPECT_EQ(sent[1], "{\"c\": \"RTLS_CMD_AOA_RESULT_RAW\"}");
    EXPECT_EQ(sent[2], "last");
    const auto counts = phases.report("done").counts;
    EXPECT_EQ(counts.replayed, 3u);
    // Only the middle line names a raw result, so "first" and "last" are the two others; the
    // simulator's own summary is not counted among them.
    EXPECT_EQ(counts.non_raw(), 2u);
    // A replay sends what was recorded and adds no acknowledgement of its own.
    EXPECT_EQ(counts.acks, 0u);

    s.replay_file = (dir / "missing.txt").string();
    // The file is read when the session is made, so a missing one is reported there and not at the
    // first step.
    EXPECT_THROW(SessionPhases(s, start), UsageError);
}

TEST(SimulatorSummary, LineAndFileAgreeOnTotals) {
    SessionReport report;
    // Each phase gives its name, messages, bytes, start and end in seconds. The totals follow from
    // both: 5 + 2 messages, 500 + 200 bytes, and 3 s from 10 to 13.
    report.phases = {{"raw", 5, 500, 10.0, 12.0}, {"plain_twins", 2, 200, 12.0, 13.0}};
    report.counts.malformed = 3;
    // One slot per kind, indexed by the enum's value; the two entries set below add up to the 3 in
    // counts.malformed.
    report.malformed_by_kind.assign(kMalformedKinds, 0);
    report.malformed_by_kind[static_cast<int>(Malformed::bad_json)] = 2;
    report.malformed_by_kind[static_cast<int>(Malformed::no_payload)] = 1;
    report.ended = "client gone";

    const std::string line = summary_line(report);
    EXPECT_TRUE(contains(line, "backend_simulator sent 7 messages (700 bytes) in 3 s, client gone:")) << line;
    // The closing bracket right after no_payload shows that the line leaves out kinds that did not
    // occur.
    EXPECT_TRUE(contains(line, "malformed 3 (bad_json 2, no_payload 1)")) << line;

    const Value json = parse_json(summary_json(report));
    EXPECT_EQ(json["messages"].as_int64(), 7);
    EXPECT_EQ(json["bytes"].as_int64(), 700);
    EXPECT_EQ(json["ended"].as_string(), "client gone");
    EXPECT_EQ(json["malformed_by_kind"]["bad_json"].as_int64(), 2);
    // Unlike the line, the file lists a kind with a count of 0, so its readers can look up a kind
    // without checking that it is there.
    EXPECT_EQ(json["malformed_by_kind"]["unknown_raw_kind"].as_int64(), 0);
    EXPECT_EQ(json["phases"].as_array().at(1)["name"].as_string(), "plain_twins");
}

}  // namespace
}  // namespace webproxy::tools::test
