/*
 * Feeds HADM tones through the message handler, or straight into the analysis, and checks the
 * packet, console line and capture files that result. A procedure is two messages, one for each
 * side; the table in state collects them, and the analysis runs inside the call that completes the
 * table. It looks for 75 usable rows and ends in a queued packet and a discarded table, or in a
 * shortfall or an error that keeps the table for later messages. Captures are written by other
 * threads, so checks on files wait for the writers first.
 */
#include "processing/hadm_analysis.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/json_reader.hpp"
#include "formats/number_text.hpp"
#include "processing/hadm_branch.hpp"
#include "processing/hadm_table.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/line_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace webproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using test::HadmMessage;
using test::lines_of;
using test::message_value;
using test::read_file;
using test::Tone;

constexpr const char* shortfall_line = "Couldn't get subset of 75 samples for Vennic analyze";

// One row of a procedure: the initiator's and the reflector's tone.
struct Row {
    Tone i;
    Tone r;
};

// Rows 0..count-1 with distinct falling frequencies (3000 - k) on both sides.
std::vector<Row> rows(std::size_t count) {
    std::vector<Row> out(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Packets are sorted by rising frequency, so falling ones turn the labels round: row 1 has
        // 2999 and row 75 has 2925, and row 75 comes first.
        out[k].i.freq = out[k].r.freq = Value(static_cast<std::int64_t>(3000 - k));
        // Differs from the initiator's -55, so a mean taken from the wrong side would show.
        out[k].r.pkRssi = Value(-90);
    }
    return out;
}

// Holds what the handler needs between messages, with vectors in place of the outputs. The state
// lives as long as the test, so a test can send further messages to a table that an earlier call
// left behind.
class HadmAnalysisTest : public ::testing::Test {
protected:
    // The functions append to this fixture's vectors, so the result of a send can be read as soon
    // as it returns.
    Outputs outputs() {
        return Outputs{[this](std::string t) { front_ends.push_back(std::move(t)); },
                       [this](std::string t) { engine.push_back(std::move(t)); },
                       [this](std::string t) { console.push_back(std::move(t)); }};
    }

    void send(const HadmMessage& m) {
        handle_hadm_raw_result(state, settings, message_value(m), m.identifier, outputs(), captures);
    }

    // The initiator's message, then the reflector's, each with every tone.
    // The first gives the table its size; the second, completing one may say
    // another samplesLength.
    void send_both(const std::vector<Row>& procedure, Value completing_samplesLength = Value()) {
        HadmMessage m;
        m.samplesLength = Value(static_cast<std::int64_t>(procedure.size()));
        for (const Row& row : procedure) m.tones.push_back(row.i);
        // Half the cells are still missing after this call, so no analysis runs; packets,
        // shortfall lines and exceptions come from the second send.
        send(m);
        m.role = Value("HADM_REFLECTOR");
        // Null keeps the first message's length, so both messages agree unless a test asks
        // otherwise.
        if (!completing_samplesLength.is_null()) m.samplesLength = completing_samplesLength;
        m.tones.clear();
        for (const Row& row : procedure) m.tones.push_back(row.r);
        send(m);
    }

    Value packet() const {
        EXPECT_EQ(engine.size(), 1u);
        // A failed expectation does not stop the test, so an empty queue must not reach back().
        return engine.empty() ? Value() : parse_json(engine.back());
    }

    // The row labels of the queued packet's Vennic I/Q text, in its order.
    std::vector<Table::Label> packet_labels() const {
        std::vector<Table::Label> labels;
        const auto lines = lines_of(packet()["acc_data"].as_string());
        for (std::size_t n = 1; n < lines.size(); ++n) labels.push_back(std::stoll(lines[n]));
        return labels;
    }

    // The capture files, once every capture writer has finished.
    std::vector<std::filesystem::path> capture_files() {
        // Without this wait a file could still be missing, or be listed under a temporary name.
        EXPECT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
        std::vector<std::filesystem::path> files;
        if (!std::filesystem::exists(dir / "raw_data")) return files;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "raw_data")) files.push_back(entry.path());
        // Directory order is unspecified; sorting makes the list repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }

    // The one capture file whose name holds part; an empty path when none or several do.
    std::filesystem::path capture_file(const std::string& part) {
        std::filesystem::path found;
        for (const auto& f : capture_files()) {
            if (f.filename().string().find(part) == std::string::npos) continue;
            if (!found.empty()) return {};
            found = f;
        }
        return found;
    }

    // Members are destroyed in reverse order: captures before the writers it refers to, the
    // writers before the log behind their sink, and the folder last of all.
    test::TempDir dir;
    test::LineLog capture_errors;
    CaptureWriters writers{capture_errors.sink(), std::chrono::milliseconds(0)};  // every line
    Captures captures{CaptureFolder{dir.path()}, writers};
    HadmState state;
    // Antenna configuration id, algorithm and save flag, in that order. Saving is off unless a
    // test turns it on.
    HadmSettings settings{Value(0), Value("vennic"), false};
    std::vector<std::string> front_ends, engine, console;
};

struct SelectionCase {
    const char* name;
    std::size_t row_count;
    // Changes the rows after rows() has made them; null leaves them as they are.
    std::function<void(std::vector<Row>&)> shape;
    std::vector<Table::Label> expected;  // empty: the walk falls short
};

// Both ends are included: falling(5, 1, {3}) gives 5, 4, 2, 1.
std::vector<Table::Label> falling(Table::Label from, Table::Label to, std::vector<Table::Label> except = {}) {
    std::vector<Table::Label> labels;
    for (Table::Label l = from; l >= to; --l)
        if (std::find(except.begin(), except.end(), l) == except.end()) labels.push_back(l);
    return labels;
}

class HadmSelection : public HadmAnalysisTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(HadmSelection, TakesTheFirst75QualifyingDistinctTonesSortedByFrequency) {
    const SelectionCase& c = GetParam();
    std::vector<Row> procedure = rows(c.row_count);
    if (c.shape) c.shape(procedure);
    send_both(procedure);
    if (c.expected.empty()) {
        EXPECT_THAT(console, ElementsAre(shortfall_line));
        EXPECT_TRUE(engine.empty());
        ASSERT_TRUE(state.HADM_RAW_DATA);
        // The table keeps its full size after a shortfall, so later messages can still complete
        // the selection.
        EXPECT_EQ(state.HADM_RAW_DATA->row_count(), c.row_count);
        return;
    }
    EXPECT_TRUE(console.empty());
    EXPECT_THAT(packet_labels(), ElementsAreArray(c.expected));
    EXPECT_FALSE(state.HADM_RAW_DATA);
}

// Label 0 is not taken, so 75 rows offer 74 candidates and fall short, while 76 rows offer exactly
// 75. In the case of equal frequencies, row 6 gets row 5's 2995 and drops out, and row 76 fills
// the gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, HadmSelection,
    ::testing::Values(
        SelectionCase{"seventy_five_rows_never_succeed", 75, nullptr, {}},
        SelectionCase{"label_0_skipped_and_rows_sorted", 76, nullptr, falling(75, 1)},
        SelectionCase{"first_of_equal_frequencies_wins", 77,
                      [](std::vector<Row>& p) { p[6].i.freq = p[6].r.freq = Value(2995); },
                      falling(76, 1, {6})},
        SelectionCase{"walk_stops_at_the_75th_row", 78,
                      [](std::vector<Row>& p) {
                          // Rising frequencies, so the sorted labels run upwards from 1 to 75.
                          for (std::size_t k = 0; k < p.size(); ++k)
                              p[k].i.freq = p[k].r.freq = Value(static_cast<std::int64_t>(2000 + k));
                          // The lowest frequency of all sits in the last row. It would lead the
                          // packet if sorting came before choosing; the walk has its 75 rows at
                          // label 75 and does not get this far.
                          p[77].i.freq = p[77].r.freq = Value(1000);
                      },
                      [] {
                          auto l = falling(75, 1);
                          std::reverse(l.begin(), l.end());
                          return l;
                      }()},
        SelectionCase{"status_and_frequency_mismatches_excluded", 80,
                      [](std::vector<Row>& p) {
                          // Of labels 1 to 79 these four drop out, which leaves exactly 75. One
                          // side with a bad, missing or non-text status is enough to exclude a
                          // row, and so is a reflector frequency of 2995.5 against the initiator's
                          // 2995.
                          p[3].r.status = Value("SYNC_FAILED");
                          p[4].r.status = Value();  // missing
                          p[5].r.freq = Value(2995.5);
                          p[7].i.status = Value(200);
                      },
                      falling(79, 1, {3, 4, 5, 7})},
        SelectionCase{"bit_errors_and_equal_values_of_other_kinds_qualify", 77,
                      [](std::vector<Row>& p) {
                          // This status counts as received, so row 1 stays in.
                          p[1].i.status = p[1].r.status = Value("ONE_OR_MORE_BIT_ERROR");
                          // The initiator has the integer 2998; the comparison goes by value, so
                          // the row qualifies.
                          p[2].r.freq = Value(2998.0);
                          // The space at the end excludes row 75, and row 76 takes its place.
                          p[75].i.status = Value("PACKET_CORRECTLY_RECEIVED ");  // compared exactly
                      },
                      falling(76, 1, {75})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HadmAnalysisTest, DistancesAndTheirMeanUseTheInitiatorsTicks) {
    EXPECT_EQ(rtt_distance(0), 0.0);
    // One tick is 2.0833333333333335e-08, halved and multiplied by 300000000, which gives 3.125.
    // The last digit expected for 1000 ticks is rounding, so the order of the operations matters.
    EXPECT_EQ(rtt_distance(1), 3.125);
    EXPECT_EQ(rtt_distance(1000), 3125.0000000000005);

    settings.save_raw = true;
    std::vector<Row> procedure = rows(76);
    // The reflector's text would raise an error if it were used in arithmetic, so a packet proves
    // that it is not.
    for (Row& row : procedure) row.i.pkRttTicks = Value(0), row.r.pkRttTicks = Value("unused");
    // Row 75 has frequency 2925 and row 74 has 2926, so these two become the first and second data
    // lines of the subset file.
    procedure[75].i.pkRttTicks = Value(1);       // lowest frequency
    procedure[74].i.pkRttTicks = Value(1000.0);  // next
    send_both(procedure, Value(80));
    ASSERT_EQ(capture_files().size(), 2u);
    // The completing message's samplesLength names the whole-table file.
    EXPECT_EQ(lines_of(read_file(capture_file("_rtls_hadm_80_raw_iq_samples_for_01ab23cd45ef.csv"))).size(), 77u);
    const auto subset = lines_of(read_file(capture_file("_rtls_hadm_75_raw_iq_samples_for_01ab23cd45ef.csv")));
    ASSERT_EQ(subset.size(), 76u);
    EXPECT_THAT(subset[0], EndsWith(",r_dc_q,r_i_0,r_q_0,i_rtt_dist"));
    EXPECT_THAT(subset[1], EndsWith(",3.125"));
    EXPECT_THAT(subset[2], EndsWith(",3125.0000000000005"));
    EXPECT_THAT(subset[3], EndsWith(",0.0"));

    double sum = 0.0;
    for (double d : {3.125, 3125.0000000000005}) sum += d;
    // The other 73 distances are zero but count in the mean, hence the division by 75.
    EXPECT_EQ(packet()["rtt_mean_raw"], Value(sum / 75));
}

TEST_F(HadmAnalysisTest, PacketCarriesTheCompletingMessagesValuesAndTheInitiatorsMeanRssi) {
    std::vector<Row> procedure = rows(76);
    double rssi_sum = 0.0;
    for (std::size_t k = 0; k < procedure.size(); ++k) {
        // Varies from -40 to -46, so the mean depends on which rows were taken.
        procedure[k].i.pkRssi = Value(-40 - static_cast<std::int64_t>(k % 7));
        if (k > 0) rssi_sum += -40.0 - static_cast<double>(k % 7);
    }
    procedure[0].i.pkRssi = Value(-1000);  // label 0 is never taken

    // Two identifiers interleave into the one table; the completing message names the packet.
    HadmMessage first;
    first.identifier = Value("AA:AA");
    first.samplesLength = Value(76);
    for (const Row& row : procedure) first.tones.push_back(row.i);
    send(first);
    HadmMessage second;
    second.identifier = Value("BB:BB");
    second.role = Value("HADM_REFLECTOR");
    second.connHandle = Value("handle-b");
    // A fraction is accepted here because the table already has its size and nothing is saved.
    second.samplesLength = Value(12.5);
    for (const Row& row : procedure) second.tones.push_back(row.r);
    send(second);

    const Value p = packet();
    std::vector<std::string> keys;
    for (const auto& member : p.as_object()) keys.push_back(member.first);
    // The order of the members is part of the check, not just their presence.
    EXPECT_THAT(keys, ElementsAre("feature", "identifier", "connHandle", "rssi", "algo", "acc_data", "rtt_mean_raw"));
    EXPECT_EQ(p["feature"], Value("hadm"));
    EXPECT_EQ(p["identifier"], Value("BB:BB"));
    EXPECT_EQ(p["connHandle"], Value("handle-b"));
    EXPECT_EQ(p["rssi"], Value(rssi_sum / 75));
    EXPECT_EQ(p["algo"], Value("vennic"));
    // Each row has 100 ticks, so the mean equals a single distance, about 312.5.
    EXPECT_EQ(p["rtt_mean_raw"], Value(100 * 2.0833333333333335e-08 / 2 * 300000000.0));
    // Looks at the raw packet text: the header starts with a comma because the label column has no
    // name, and its line break is escaped inside the JSON string.
    EXPECT_THAT(engine[0], HasSubstr(", \"acc_data\": \",i_i_0,i_q_0,r_i_0,r_q_0\\n75,"));
}

TEST_F(HadmAnalysisTest, VennicTextHoldsTheSubsetsIqValuesLessTheSubsetsMeanDcOffsets) {
    // Rows carry four antenna paths here, so the text gets sixteen value columns instead of four.
    settings.tone_antenna_config_id = Value(7);
    std::vector<Row> procedure = rows(76);
    for (std::size_t k = 0; k < procedure.size(); ++k) {
        Row& row = procedure[k];
        // 37 and 76 share no factor, so multiplying modulo 76 gives each row a frequency of its
        // own. The shuffle makes table order and packet order differ.
        row.i.freq = row.r.freq = Value(static_cast<std::int64_t>(2000 + (k + 36) * 37 % 76));  // distinct, shuffled
        row.i.dc_i = Value(1);
        row.i.dc_q = Value(2.5);
        row.r.dc_i = Value(k % 2 == 0 ? 3 : 5);  // 37 even and 38 odd labels among 1..75
        row.r.dc_q = k == 9 ? Value() : Value(-1);  // a missing cell is skipped
        row.i.paths = row.r.paths = {};
        for (std::int64_t p = 0; p < 4; ++p) {
            row.i.paths.push_back({Value(10 + p), Value(20 + p)});
            row.r.paths.push_back({Value(30 + p), Value(40.5 + static_cast<double>(p))});
        }
    }
    procedure[0].i.dc_i = procedure[0].r.dc_q = Value(1000);  // label 0 is not in the subset
    send_both(procedure);

    double r_dc_i_sum = 0.0;
    // 37 times 3 plus 38 times 5 is 301, so the mean is 301 / 75, about 4.013; including label 0
    // would change it.
    for (std::size_t k = 1; k < 76; ++k) r_dc_i_sum += k % 2 == 0 ? 3.0 : 5.0;
    const double means[4] = {1.0, 2.5, r_dc_i_sum / 75, -1.0};
    std::string expected = ",i_i_0,i_q_0,r_i_0,r_q_0,i_i_1,i_q_1,r_i_1,r_q_1,i_i_2,i_q_2,r_i_2,r_q_2,i_i_3,i_q_3,r_i_3,r_q_3\n";
    std::vector<std::pair<std::int64_t, Table::Label>> by_freq;
    // The base of 2000 is left out, since it does not affect the order.
    for (std::size_t k = 1; k < 76; ++k) by_freq.push_back({static_cast<std::int64_t>((k + 36) * 37 % 76), static_cast<Table::Label>(k)});
    std::sort(by_freq.begin(), by_freq.end());
    for (const auto& [freq, label] : by_freq) {
        expected += std::to_string(label);
        for (int p = 0; p < 4; ++p) {
            const double raw[4] = {10.0 + p, 20.0 + p, 30.0 + p, 40.5 + p};
            // For path 0 the initiator's values become 10 - 1 = 9 and 20 - 2.5 = 17.5. The same
            // mean serves the four paths of a side, and number_text gives the exact spelling to
            // compare.
            for (int j = 0; j < 4; ++j) expected += "," + number_text(raw[j] - means[j]);
        }
        expected += "\n";
    }
    EXPECT_EQ(packet()["acc_data"].as_string(), expected);
    EXPECT_EQ(packet_labels().front(), 40);  // (40 + 36) * 37 % 76 == 0: the lowest frequency
}

TEST_F(HadmAnalysisTest, AShortfallKeepsTheTableAndTheNextResultsRunTheAnalysisAgain) {
    settings.save_raw = true;
    std::vector<Row> procedure = rows(76);
    // Rows 0 to 74 leave 74 candidates, one too few.
    send_both(std::vector<Row>(procedure.begin(), procedure.begin() + 75));
    EXPECT_THAT(console, ElementsAre(shortfall_line));
    EXPECT_EQ(capture_files().size(), 1u);  // the whole-table file only

    HadmMessage late;
    // One past the last row, so the message makes the table grow to 76 rows.
    late.offset = Value(75);
    late.samplesLength = Value(500);  // sizes nothing: the table exists
    late.tones = {procedure[75].i};
    send(late);
    EXPECT_EQ(state.HADM_RAW_DATA->row_count(), 76u);
    EXPECT_EQ(console.size(), 1u);  // incomplete: no analysis
    late.role = Value("HADM_REFLECTOR");
    late.tones = {procedure[75].r};
    send(late);
    // Still the one line from the first attempt: this analysis found its 75 rows.
    EXPECT_EQ(console.size(), 1u);
    EXPECT_THAT(packet_labels(), ElementsAreArray(falling(75, 1)));
    EXPECT_FALSE(state.HADM_RAW_DATA);
    // One file from the shortfall and two from the analysis that succeeded.
    EXPECT_EQ(capture_files().size(), 3u);  // whole table again, then the subset
}

// The outcome of an analysis holds until the table changes: a message that
// changes nothing gives the same line (or error) without analysing or saving
// the table again; one that changes a cell, even only the kind of a number,
// has it analysed and saved again.
TEST_F(HadmAnalysisTest, AnUnchangedTableIsNotAnalysedOrSavedAgain) {
    settings.save_raw = true;
    std::vector<Row> procedure = rows(75);
    send_both(procedure);
    EXPECT_THAT(console, ElementsAre(shortfall_line));
    EXPECT_EQ(capture_files().size(), 1u);

    HadmMessage again;
    again.role = Value("HADM_REFLECTOR");
    again.offset = Value(7);
    again.samplesLength = Value(999);  // names a capture file only
    // Sends row 7's reflector tone exactly as the table already holds it.
    again.tones = {procedure[7].r};
    for (int n = 0; n < 3; ++n) send(again);
    // One line from the procedure and one for each of the three repeats: the stored outcome is
    // reported every time.
    EXPECT_EQ(console.size(), 4u);
    EXPECT_EQ(console.back(), shortfall_line);
    EXPECT_EQ(capture_files().size(), 1u) << "the table has not changed since it was saved";

    again.tones[0].pkRssi = Value(-90.0);  // was the integer -90
    send(again);
    EXPECT_EQ(console.size(), 5u);
    EXPECT_EQ(capture_files().size(), 2u);
    // The real -90.0 is now in the table, so sending it again is no change and saves nothing.
    send(again);
    EXPECT_EQ(capture_files().size(), 2u);
    EXPECT_TRUE(engine.empty());
}

TEST_F(HadmAnalysisTest, AnUnchangedTableGivesTheSameErrorWithoutAnalysingIt) {
    settings.save_raw = true;
    std::vector<Row> procedure = rows(76);
    // A text where a number is needed: the analysis gets as far as saving the whole table, then
    // fails on the distances.
    procedure[30].i.pkRttTicks = Value("100");
    std::string first_error;
    try {
        send_both(procedure);
    } catch (const JsonError& e) {
        first_error = e.what();
    }
    ASSERT_FALSE(first_error.empty());
    EXPECT_EQ(capture_files().size(), 1u);  // the whole table, saved before the error

    HadmMessage again;
    again.role = Value("HADM_REFLECTOR");
    again.offset = Value(3);
    // Row 3 is sound and unchanged, so the error can come only from the outcome kept for the
    // table.
    again.tones = {procedure[3].r};
    try {
        send(again);
        ADD_FAILURE() << "no error";
    } catch (const JsonError& e) {
        // The text must be identical, so that a sender cannot tell a repeated error from the
        // first.
        EXPECT_EQ(e.what(), first_error);
    }
    EXPECT_EQ(capture_files().size(), 1u);
    EXPECT_TRUE(console.empty());

    // Mended, the table is analysed at once.
    again.role = Value("HADM_INITIATOR");
    again.offset = Value(30);
    // Row 31's tone has numeric ticks. Row 30's own frequency goes back in below, since it must
    // match the reflector's and differ from row 31's. One message is enough because no other cell
    // is missing.
    again.tones = {procedure[31].i};
    again.tones[0].freq = procedure[30].i.freq;
    send(again);
    EXPECT_EQ(engine.size(), 1u);
    EXPECT_FALSE(state.HADM_RAW_DATA);
}

// A capture that cannot be saved costs the capture only: the packet is
// queued and the table discarded as after a saved one; one line names the folder.
TEST_F(HadmAnalysisTest, ACaptureThatCannotBeSavedCostsTheCaptureOnly) {
    settings.save_raw = true;
    // A plain file under this name keeps the folder from being created.
    std::ofstream(dir / "raw_data") << "a file in the folder's place";
    send_both(rows(76));
    EXPECT_EQ(engine.size(), 1u);
    EXPECT_FALSE(state.HADM_RAW_DATA);
    // Failures may be reported from the writers' threads, so the log is read once these have
    // ended.
    ASSERT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
    const std::vector<std::string> lines = capture_errors.lines();
    ASSERT_EQ(lines.size(), 2u);  // the whole-table file and the subset file
    for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr((dir / "raw_data").string()));
}

TEST_F(HadmAnalysisTest, CaptureFilesFollowTheSaveSetting) {
    send_both(rows(76));
    EXPECT_EQ(engine.size(), 1u);
    // With saving off, not even the folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir / "raw_data"));

    // A completing samplesLength of 75 gives both files the same name: both stay.
    settings.save_raw = true;
    send_both(rows(76), Value(75));
    const auto files = capture_files();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_THAT(f.filename().string(), HasSubstr("_rtls_hadm_75_raw_iq_samples_for_01ab23cd45ef"));
    std::vector<std::size_t> line_counts;
    for (const auto& f : files) line_counts.push_back(lines_of(read_file(f)).size());
    std::sort(line_counts.begin(), line_counts.end());
    EXPECT_THAT(line_counts, ElementsAre(76, 77));  // subset: 75 rows; whole table: 76 rows
    const std::string whole = read_file(files[0]);
    const std::string subset = read_file(files[1]);
    // Sorting by name does not tell which file is which, so the line count decides: 77 lines mean
    // the whole table.
    const std::string& table_text = lines_of(whole).size() == 77 ? whole : subset;
    EXPECT_EQ(lines_of(table_text)[0], "tone_ant_config_id,num_antenna_paths,i_sample_index,i_status,i_freq,i_pk_rssi,"
                                       "i_pk_rtt_ticks,i_dc_i,i_dc_q,i_i_0,i_q_0,r_sample_index,r_status,r_freq,"
                                       "r_pk_rssi,r_pk_rtt_ticks,r_dc_i,r_dc_q,r_i_0,r_q_0");
    // Row 0 is present here although the subset leaves it out. A line starts with the
    // configuration id and the number of paths, without the row label that opens a packet line.
    EXPECT_EQ(lines_of(table_text)[1], "0,1,0,PACKET_CORRECTLY_RECEIVED,3000,-55,100,1,2,10,20,0,"
                                       "PACKET_CORRECTLY_RECEIVED,3000,-90,100,1,2,10,20");
}

// The analysis on the tones read as numbers against the analysis by table
// operations, on one table: the same packet text and the same capture files,
// wherever cells are missing or the arithmetic leaves the finite numbers.
struct RoadsCase {
    const char* name;
    // Gets the row number and the row with its common values already filled in.
    std::function<void(std::size_t k, Row&)> shape;
};

class HadmRoads : public HadmAnalysisTest, public ::testing::WithParamInterface<RoadsCase> {
protected:
    // The packet text and the capture files of one road's analysis of the table.
    std::vector<std::string> outcome(HadmAnalysisRoad road, const Value& connHandle, const Value& samplesLength) {
        // Each run has a folder of its own, so the files read below belong to this road alone. The
        // wait for the writers must come before the function returns, because the folder goes with
        // it.
        const test::TempDir folder;
        Captures road_captures{CaptureFolder{folder.path()}, writers};
        // Removes the other road's packet, which would otherwise appear in both results.
        engine.clear();
        // Called directly, so the table is still there for the second road; the message handler
        // would have discarded it.
        EXPECT_TRUE(analyse_hadm_table(*state.HADM_RAW_DATA, settings, Value("01:AB"), connHandle, samplesLength,
                                       outputs(), road_captures, road));
        EXPECT_TRUE(writers.wait_idle(std::chrono::seconds(10)));
        std::vector<std::string> texts = engine;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "raw_data")) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) texts.push_back(read_file(f));
        return texts;
    }
};

TEST_P(HadmRoads, BothRoadsGiveTheSamePacketAndCaptures) {
    settings.tone_antenna_config_id = Value(7);
    settings.save_raw = true;
    std::vector<Row> procedure = rows(80);
    for (std::size_t k = 0; k < procedure.size(); ++k) {
        Row& row = procedure[k];
        // 37 and 80 share no factor, so the 80 frequencies are distinct.
        row.i.freq = row.r.freq = Value(static_cast<std::int64_t>(2000 + (k * 37) % 80));  // shuffled
        row.i.pkRttTicks = Value(static_cast<double>(k) * 0.37);
        row.i.dc_i = Value(static_cast<std::int64_t>(k % 5));
        row.i.dc_q = Value(0.1 * static_cast<double>(k));
        row.i.paths = row.r.paths = {};
        for (std::int64_t p = 0; p < 4; ++p) {
            row.i.paths.push_back({Value(static_cast<double>(k) / 7 + static_cast<double>(p)), Value(-3 - p)});
            row.r.paths.push_back({Value(1e-3 * static_cast<double>(k)), Value(12345.678 * static_cast<double>(p))});
        }
        // Comes last so that a case can overwrite the common values.
        GetParam().shape(k, row);
    }
    HadmMessage m;
    m.samplesLength = Value(80);
    for (const Row& row : procedure) m.tones.push_back(row.i);
    // Fills the table without analysing it. The usual send would run the analysis on the second
    // message and leave no table to compare on.
    write_hadm_raw_result(state, settings.tone_antenna_config_id, message_value(m));
    m.role = Value("HADM_REFLECTOR");
    m.tones.clear();
    for (const Row& row : procedure) m.tones.push_back(row.r);
    write_hadm_raw_result(state, settings.tone_antenna_config_id, message_value(m));

    const auto general = outcome(HadmAnalysisRoad::general, Value(7), Value(80));
    // Makes sure there is something to compare: two empty results would also be equal.
    ASSERT_EQ(general.size(), 3u);  // the packet, the whole table, the subset
    EXPECT_EQ(outcome(HadmAnalysisRoad::typed, Value(7), Value(80)), general);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HadmRoads,
    ::testing::Values(
        RoadsCase{"numbers", [](std::size_t, Row&) {}},
        RoadsCase{"missing_cells",
                  [](std::size_t k, Row& r) {
                      // The periods 3, 4 and 5 mix the gaps: row 12 lacks ticks and an offset, and
                      // row 60 lacks all three cells.
                      if (k % 3 == 0) r.i.pkRttTicks = Value();
                      if (k % 4 == 0) r.r.dc_i = Value();
                      if (k % 5 == 0) r.r.paths[1].first = Value();
                  }},
        RoadsCase{"a_column_without_numbers", [](std::size_t, Row& r) { r.i.dc_q = Value(); }},
        RoadsCase{"no_distances", [](std::size_t, Row& r) { r.i.pkRttTicks = Value(); }},
        RoadsCase{"beyond_the_finite",
                  [](std::size_t k, Row& r) {
                      // The largest double is about 1.8e308, so adding two of these already gives
                      // infinity, and a value less that mean becomes minus infinity. Both roads
                      // must write such results alike.
                      r.i.dc_i = Value(1.7e308);  // the mean overflows
                      if (k == 20) r.i.paths[2].first = Value(1.7e308);
                      r.i.pkRttTicks = Value(1e300 * static_cast<double>(k));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A cell used in arithmetic that holds something other than a number.
struct ArithmeticCase {
    const char* name;
    std::function<void(Row&)> spoil;
    // True where the analysis calculates with the cell, false where it is merely stored.
    bool fails;
};

class HadmArithmetic : public HadmAnalysisTest, public ::testing::WithParamInterface<ArithmeticCase> {};

TEST_P(HadmArithmetic, ATextInAColumnUsedInArithmeticEndsTheHandlingAndKeepsTheTable) {
    std::vector<Row> procedure = rows(76);
    // Row 30 is among the 75 taken, so its cells do reach the arithmetic.
    GetParam().spoil(procedure[30]);
    if (!GetParam().fails) {
        send_both(procedure);
        EXPECT_EQ(engine.size(), 1u);
        return;
    }
    EXPECT_THROW(send_both(procedure), JsonError);
    EXPECT_TRUE(engine.empty());
    ASSERT_TRUE(state.HADM_RAW_DATA);
    // The error comes after the second message was written, so the table keeps its 76 rows and a
    // later message can mend the cell.
    EXPECT_EQ(state.HADM_RAW_DATA->row_count(), 76u);
}

// The initiator's ticks and RSSI go into means, and the offsets and I/Q values of both sides into
// the packet text. The reflector's ticks and RSSI are not used in any calculation, so a text there
// does no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, HadmArithmetic,
    ::testing::Values(ArithmeticCase{"initiator_ticks", [](Row& r) { r.i.pkRttTicks = Value("100"); }, true},
                      ArithmeticCase{"initiator_rssi", [](Row& r) { r.i.pkRssi = Value(true); }, true},
                      ArithmeticCase{"initiator_dc", [](Row& r) { r.i.dc_i = Value("1"); }, true},
                      ArithmeticCase{"reflector_dc", [](Row& r) { r.r.dc_q = Value(Array{}); }, true},
                      ArithmeticCase{"iq_value", [](Row& r) { r.r.paths[0].second = Value("q"); }, true},
                      ArithmeticCase{"reflector_ticks_unused", [](Row& r) { r.r.pkRttTicks = Value("x"); }, false},
                      ArithmeticCase{"reflector_rssi_unused", [](Row& r) { r.r.pkRssi = Value("x"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webproxy
