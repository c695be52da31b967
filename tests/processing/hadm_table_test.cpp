/*
 * Checks how HADM tone messages are turned into a table with a row for each sample index. The
 * first message creates the table inside the state, with a column set chosen by the tone antenna
 * configuration id. Later messages fill cells by offset and may add rows. A write reports
 * completion once the peak RSSI of both sides is present in the rows. The fixture keeps state, id
 * and message between writes, so the order of writes within a test matters. Refusals for size
 * leave the table untouched, while a missing member in a tone leaves the cells written before it.
 */
#include "processing/hadm_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/back_end_messages.hpp"

namespace webproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test::HadmMessage;
using test::make_tones;
using test::message_value;
using test::Tone;

TEST(HadmHeaders, ColumnListsFollowTheAntennaPathsOfEachId) {
    EXPECT_THAT(get_headers(Value(0)),
                ElementsAre("tone_ant_config_id", "num_antenna_paths", "i_sample_index", "i_status", "i_freq",
                            "i_pk_rssi", "i_pk_rtt_ticks", "i_dc_i", "i_dc_q", "i_i_0", "i_q_0", "r_sample_index",
                            "r_status", "r_freq", "r_pk_rssi", "r_pk_rtt_ticks", "r_dc_i", "r_dc_q", "r_i_0",
                            "r_q_0"));
    // Indexed by id. The repeated counts mean the path count can't be calculated from the id by a
    // simple formula.
    const std::int64_t paths[] = {1, 2, 3, 4, 2, 3, 4, 4};
    for (int id = 0; id < 8; ++id) {
        EXPECT_EQ(get_num_of_ant_paths(Value(id)), paths[id]) << id;
        // The 16 fixed columns are 2 shared ones plus 7 for each side. Each path then adds an i
        // and a q for both sides, so id 0 gives 16 + 4 * 1 = 20 columns and id 7 gives 16 + 4 * 4
        // = 32.
        EXPECT_EQ(get_headers(Value(id)).size(), static_cast<std::size_t>(16 + 4 * paths[id])) << id;
        EXPECT_EQ(get_vennic_headers(Value(id)).size(), static_cast<std::size_t>(4 * paths[id])) << id;
    }
    const auto id7 = get_headers(Value(7));
    // Index 9 is the first path column, after 2 shared and 7 initiator columns. Four paths take
    // indexes 9 to 16, so the reflector's block starts at 17.
    EXPECT_THAT(std::vector<std::string>(id7.begin() + 9, id7.begin() + 18),
                ElementsAre("i_i_0", "i_q_0", "i_i_1", "i_q_1", "i_i_2", "i_q_2", "i_i_3", "i_q_3", "r_sample_index"));
    EXPECT_EQ(id7.back(), "r_q_3");
    // The order differs from the table's: here both sides of one path stand together before the
    // next path, whereas the table lists all of the initiator's paths before the reflector's
    // columns.
    EXPECT_THAT(get_vennic_headers(Value(7)),
                ElementsAre("i_i_0", "i_q_0", "r_i_0", "r_q_0", "i_i_1", "i_q_1", "r_i_1", "r_q_1", "i_i_2", "i_q_2",
                            "r_i_2", "r_q_2", "i_i_3", "i_q_3", "r_i_3", "r_q_3"));
    EXPECT_EQ(HADM_ANT_PATH_COMBINATION.at(7).at("HADM_INITIATOR"), 2);
    // The id must be an integer from 0 to 7. The text "7" and the boolean true are refused rather
    // than converted, unlike a message's offset, which may be text.
    for (const Value& bad : {Value(8), Value(-1), Value(), Value("7"), Value(true)})
        EXPECT_THROW(get_headers(bad), JsonError) << bad.kind_name();
}

// A table with its own id, written message by message.
class HadmTableTest : public ::testing::Test {
protected:
    // The result points into the message, which stays alive until the next write.
    HadmWriteResult write(const HadmMessage& m) {
        // Kept in a member because a local would be gone when the caller reads connHandle or
        // samplesLength through the result.
        message = message_value(m);
        return write_hadm_raw_result(state, id, message);
    }

    const std::vector<Table::Label>& labels() const { return table->labels(); }
    // Gives null for a cell without a value, so a test may dereference the result only where it
    // expects the cell to be filled.
    const Value* at(Table::Label label, const char* column) const { return table->cell(label, column); }
    // The columns of a row that hold a value, in table order.
    std::vector<std::string> present(Table::Label label) const {
        std::vector<std::string> out;
        for (const auto& c : table->columns())
            if (table->cell(label, c)) out.push_back(c);
        return out;
    }

    // Id 0 has one antenna path, which makes 20 columns unless a test sets another id before its
    // first write.
    Value id = Value(0);
    Value message;
    HadmState state;
    // An alias for the table in the state, not a copy. Resetting it makes the next write create a
    // new table, sized by that message's samplesLength.
    std::optional<Table>& table = state.HADM_RAW_DATA;
};

// samplesLength counts only while no table exists. The 32 tones fill rows 0 to 31 of 160, and the
// later 200 does not enlarge the table.
TEST_F(HadmTableTest, FirstMessageSizesTheTableAndLaterOnesDoNot) {
    HadmMessage first;
    first.samplesLength = Value(160);
    first.tones = make_tones(32, [](std::size_t k) {
        Tone t;
        t.freq = Value(static_cast<std::int64_t>(2402 + k));
        return t;
    });
    EXPECT_FALSE(write(first).complete);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->row_count(), 160u);
    EXPECT_EQ(labels().front(), 0);
    EXPECT_EQ(labels().back(), 159);
    // One side's message fills 11 of the 20 columns: 2 shared, 7 of its own and one i/q pair. The
    // reflector's columns stay without values.
    EXPECT_THAT(present(31), ElementsAre("tone_ant_config_id", "num_antenna_paths", "i_sample_index", "i_status",
                                         "i_freq", "i_pk_rssi", "i_pk_rtt_ticks", "i_dc_i", "i_dc_q", "i_i_0",
                                         "i_q_0"));
    // Tone k goes to row offset + k, so the last of the 32 tones has frequency 2402 + 31 = 2433.
    EXPECT_EQ(*at(31, "i_freq"), Value(2433));
    EXPECT_EQ(*at(31, "i_sample_index"), Value(31));
    EXPECT_TRUE(present(32).empty());

    HadmMessage later = first;
    later.samplesLength = Value(200);
    later.tones.resize(1);
    write(later);
    EXPECT_EQ(table->row_count(), 160u);
}

TEST_F(HadmTableTest, RunPastTheEndAddsRowsInOrderAndStaysIncompleteUntilTheOtherSideWrites) {
    HadmMessage m;
    m.samplesLength = Value(160);
    m.offset = Value(150);
    m.tones.resize(32);
    EXPECT_FALSE(write(m).complete);
    // Tones cover labels 150 to 181. Ten of them fall on existing rows and 22 are appended, giving
    // 160 + 22 = 182.
    ASSERT_EQ(table->row_count(), 182u);
    EXPECT_THAT(std::vector<Table::Label>(labels().begin() + 158, labels().end()),
                ElementsAre(158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
                            176, 177, 178, 179, 180, 181));
    EXPECT_EQ(*at(181, "i_sample_index"), Value(181));
}

// Rows that offsets add obey the same bound as samplesLength: a message that
// would pass it is refused whole.
TEST_F(HadmTableTest, RowsAddedThroughOffsetsStayWithinTheLargestTable) {
    // Compares labels, columns and each cell, because a partial write into existing rows would
    // leave the row count unchanged.
    const auto same_table = [](const Table& a, const Table& b) {
        if (a.labels() != b.labels() || a.columns() != b.columns()) return false;
        for (std::size_t c = 0; c < a.column_count(); ++c)
            if (a.column_cells(c) != b.column_cells(c)) return false;
        return true;
    };
    HadmMessage m;
    m.samplesLength = Value(65000);
    m.offset = Value(65000);
    // 65000 + 536 = 65536 rows, so the last label is 65535.
    m.tones.resize(536);
    write(m);
    ASSERT_EQ(table->row_count(), 65536u) << "up to the bound is allowed";

    const Table before = *table;
    Tone other;  // differs from what the rows hold, so that any write shows
    other.freq = Value(2480);
    struct Case {
        std::int64_t offset;
        std::size_t tones;
    };
    // One row too many; beyond the table; rows already there then new ones.
    for (const Case c : {Case{65535, 2}, Case{100000, 1}, Case{65530, 10}}) {
        SCOPED_TRACE(c.offset);
        m.offset = Value(c.offset);
        m.tones.assign(c.tones, other);
        EXPECT_THROW(write(m), JsonError);
        EXPECT_TRUE(same_table(*table, before));
    }

    // A table that the refused message would have made is not kept.
    table.reset();
    // The samplesLength by itself is within the bound; the one tone at label 65536 would be row
    // 65537. The table must therefore not be stored before the tones' rows have been checked too.
    m.samplesLength = Value(65536);
    m.offset = Value(65536);
    m.tones.resize(1);
    EXPECT_THROW(write(m), JsonError);
    EXPECT_FALSE(table);
}

// The values in the table's cells are counted as they are written. A message
// that would take them beyond the largest size is refused whole; one that
// replaces large values with small ones is taken.
TEST_F(HadmTableTest, ValuesStayWithinTheLargestSize) {
    // Adds up the heap bytes of every cell afresh, to compare with the running total that writes
    // keep in state.value_bytes. The two must agree after each accepted write, or the limit would
    // be applied to a wrong figure.
    const auto counted = [&] {
        std::size_t bytes = 0;
        for (std::size_t c = 0; c < table->column_count(); ++c)
            for (const Cell& cell : table->column_cells(c)) bytes += cell ? cell->heap_bytes() : 0;
        return bytes;
    };
    const Value mebibyte(std::string(1 << 20, 's'));  // copies share it: counted whole for each
    HadmMessage m;
    m.samplesLength = Value(100);
    m.tones = make_tones(60, [&](std::size_t) {
        Tone t;
        t.status = mebibyte;
        return t;
    });
    write(m);
    EXPECT_EQ(state.value_bytes, counted());
    EXPECT_GT(state.value_bytes, std::size_t{60} << 20);

    const Table before = *table;
    const std::size_t bytes_before = state.value_bytes;
    // Rows 60 to 64 already exist, so the row bound plays no part. Five more large strings would
    // make 65 MiB against a limit of 64.
    m.offset = Value(60);
    m.tones.resize(5);
    // Caught by hand so that the message text can be checked: a JsonError alone would not show
    // which limit was hit.
    try {
        write(m);
        ADD_FAILURE() << "no error";
    } catch (const JsonError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("beyond its largest size (64 MiB of values)"));
    }
    EXPECT_EQ(state.value_bytes, bytes_before);
    EXPECT_EQ(table->column_cells(table->column_index("i_status")), before.column_cells(before.column_index("i_status")));

    // Overwriting must subtract the old value's bytes as well as add the new one's, which brings
    // the total from over 60 MiB to below 1 MiB.
    m.offset = Value(0);
    m.tones.assign(60, Tone{});
    write(m);
    EXPECT_EQ(state.value_bytes, counted());
    EXPECT_LT(state.value_bytes, std::size_t{1} << 20);
    // The same rows that were refused above are accepted now that the total has dropped, even with
    // one large string among them.
    m.offset = Value(60);
    m.tones.assign(5, m.tones[0]);
    m.tones[0].status = mebibyte;
    write(m);
    EXPECT_EQ(state.value_bytes, counted());
}

struct CompletionOrder {
    const char* first;
    const char* second;
};

class HadmCompletion : public HadmTableTest, public ::testing::WithParamInterface<CompletionOrder> {};

// Completion depends on the cells, not on how many messages came or which side came first. The
// second side leaves row 2 without a peak RSSI, and a single tone at offset 2 then supplies it.
// The result carries the last message's connHandle and samplesLength; that 99 does not add rows
// which would still need filling.
TEST_P(HadmCompletion, TheMessageThatFillsTheLastPeakRssiCompletesTheTable) {
    HadmMessage m;
    m.samplesLength = Value(3);
    m.tones.resize(3);
    m.role = Value(GetParam().first);
    EXPECT_FALSE(write(m).complete);
    m.role = Value(GetParam().second);
    m.tones[2].pkRssi = Value();  // null: still missing
    EXPECT_FALSE(write(m).complete);
    m.offset = Value(2);
    m.tones = {Tone{}};
    m.connHandle = Value("second");
    m.samplesLength = Value(99);
    const HadmWriteResult done = write(m);
    EXPECT_TRUE(done.complete);
    EXPECT_EQ(*done.connHandle, Value("second"));
    EXPECT_EQ(*done.samplesLength, Value(99));
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, HadmCompletion,
                         ::testing::Values(CompletionOrder{"HADM_INITIATOR", "HADM_REFLECTOR"},
                                           CompletionOrder{"HADM_REFLECTOR", "HADM_INITIATOR"}));

// Role names are matched exactly, including case, and an unknown role is not an error. The tones
// still create rows, here a second one beyond samplesLength 1, but no side's columns are filled
// and the table can't complete.
TEST_F(HadmTableTest, OtherRolesWriteOnlyTheSharedCells) {
    for (const Value& role : {Value("hadm_initiator"), Value(1)}) {
        table.reset();
        HadmMessage m;
        m.role = role;
        m.samplesLength = Value(1);
        m.numAntennaPaths = Value(3);
        m.tones.resize(2);
        m.tones[1].omit = "dcOffset";  // never read for such a role
        EXPECT_FALSE(write(m).complete);
        EXPECT_THAT(labels(), ElementsAre(0, 1));
        EXPECT_THAT(present(0), ElementsAre("tone_ant_config_id", "num_antenna_paths"));
        EXPECT_THAT(present(1), ElementsAre("tone_ant_config_id", "num_antenna_paths"));
        EXPECT_EQ(*at(1, "num_antenna_paths"), Value(3));
    }
}

TEST_F(HadmTableTest, NumAntennaPathsIsStoredButThePathCountComesFromTheId) {
    HadmMessage m;
    m.samplesLength = Value(1);
    m.numAntennaPaths = Value(4);
    Tone t;
    // Only the first pair is used under id 0. The text, the nulls and the missing ant2Sample.q
    // belong to paths that are not read, so they cause no error.
    t.paths = {{Value(10), Value(20)}, {Value("not"), Value()}, {Value(), Value()}, {Value(), Value()}};
    t.omit = "ant2Sample.q";
    m.tones = {t};
    write(m);
    EXPECT_EQ(*at(0, "num_antenna_paths"), Value(4));
    EXPECT_EQ(*at(0, "tone_ant_config_id"), Value(0));
    EXPECT_EQ(*at(0, "i_q_0"), Value(20));
    EXPECT_EQ(table->column_count(), 20u);
}

// With no rows, no peak RSSI is missing, so the very first write reports completion.
TEST_F(HadmTableTest, EmptyProcedureGivesATableWithoutRowsThatIsComplete) {
    HadmMessage m;
    m.samplesLength = Value(0);
    EXPECT_TRUE(write(m).complete);
    EXPECT_EQ(table->row_count(), 0u);
}

TEST_F(HadmTableTest, OffsetIsConvertedToAnInteger) {
    // A real is cut towards zero, so 64.9 gives 64. Text may have spaces around it and a plus
    // sign. The single label 64 shows that rows are labelled by offset and the gap before it is
    // not filled.
    for (const Value& offset : {Value(64), Value(64.9), Value(" 64 "), Value("+64")}) {
        table.reset();
        HadmMessage m;
        m.offset = offset;
        m.tones.resize(1);
        write(m);
        EXPECT_THAT(labels(), ElementsAre(64)) << offset.kind_name();
    }
}

// Where a failing message stops: the table made or not, and the cells of
// the three tones' rows that hold a value afterwards.
struct TableFailureCase {
    const char* name;
    std::string message_omit;
    std::string tone_omit;     // for the middle tone
    Value offset = Value(0);
    Value samplesLength = Value(3);
    Value id = Value(0);
    bool table_made = true;
    std::size_t middle_cells = 0;  // cells written in the middle tone's row
};

// The order in which an initiator tone's cells are written (id 7: four paths).
const std::vector<std::string> write_order = {
    "num_antenna_paths", "tone_ant_config_id", "i_status", "i_freq", "i_sample_index", "i_pk_rssi", "i_pk_rtt_ticks",
    "i_dc_i", "i_dc_q", "i_i_0", "i_q_0", "i_i_1", "i_q_1", "i_i_2", "i_q_2", "i_i_3", "i_q_3"};

class HadmFailure : public HadmTableTest, public ::testing::WithParamInterface<TableFailureCase> {};

// Nothing is rolled back here: the first tone's row is full, the middle row holds the cells
// written before the failure, and the third row is empty.
TEST_P(HadmFailure, LeavesWhatWasWrittenBeforeTheFailure) {
    const TableFailureCase& c = GetParam();
    id = c.id;
    HadmMessage m;
    m.omit = c.message_omit;
    m.offset = c.offset;
    m.samplesLength = c.samplesLength;
    Tone tone;
    tone.paths.assign(4, {Value(10), Value(20)});
    m.tones.assign(3, tone);
    m.tones[1].omit = c.tone_omit;
    EXPECT_THROW(write(m), JsonError);
    ASSERT_EQ(table.has_value(), c.table_made);
    if (!table) return;
    EXPECT_EQ(table->row_count(), 3u);
    // Tells a failure inside a tone from one before the tones. With no_freq the middle row has 0
    // cells yet the first row is full; with no_role the table exists but its rows are all empty.
    const bool tones_written = c.middle_cells > 0 || !c.tone_omit.empty();
    // A full initiator row has 17 cells for the four paths of id 7 and 11 for the one path of id
    // 0.
    const std::size_t full = id == Value(7) ? write_order.size() : 11;
    EXPECT_EQ(present(0).size(), tones_written ? full : 0);
    std::vector<std::string> expected(write_order.begin(), write_order.begin() + c.middle_cells);
    std::vector<std::string> middle = present(1);
    // Sorted because present() follows the column order, which differs from the write order:
    // tone_ant_config_id comes first in the table but is written second.
    std::sort(expected.begin(), expected.end());
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, expected);
    EXPECT_TRUE(present(2).empty());
}

// For a member missing from the message itself. table_made records whether that member is read
// before or after the table is created.
TableFailureCase message_case(const char* name, const char* omit, bool table_made) {
    TableFailureCase c{name, omit, ""};
    c.table_made = table_made;
    return c;
}

// For a member missing from the middle tone; written is the length of the write_order prefix that
// still reaches its row.
TableFailureCase tone_case(const char* name, const char* omit, std::size_t written, Value id = Value(0)) {
    TableFailureCase c{name, "", omit};
    c.middle_cells = written;
    c.id = id;
    return c;
}

// For members that are present but hold an unusable value, or an unusable id. These are rejected
// before a table is created.
TableFailureCase value_case(const char* name, Value offset, Value samplesLength, Value id) {
    TableFailureCase c{name, "", ""};
    c.offset = offset;
    c.samplesLength = samplesLength;
    c.id = id;
    c.table_made = false;
    return c;
}

// The counts fix the reading order. freq, status, pkRssi and pkRttTicks are all read before a
// tone's first cell is written, hence 0. dcOffset is read after 7 cells, and its q after i_dc_i,
// hence 8. Under id 7 a missing ant3Sample leaves 7 + 2 + 3 * 2 = 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, HadmFailure,
    ::testing::Values(message_case("no_message", "message", false), message_case("no_payload", "payload", false),
                      message_case("no_connHandle", "connHandle", false), message_case("no_offset", "offset", false),
                      message_case("no_samplesLength", "samplesLength", false),
                      message_case("no_role", "role", true), message_case("no_samples", "samples", true),
                      message_case("no_numAntennaPaths", "numAntennaPaths", true),
                      tone_case("no_freq", "freq", 0), tone_case("no_status", "status", 0),
                      tone_case("no_pkRssi", "pkRssi", 0), tone_case("no_pkRttTicks", "pkRttTicks", 0),
                      tone_case("no_dcOffset", "dcOffset", 7), tone_case("no_dcOffset_q", "dcOffset.q", 8),
                      tone_case("no_ant0Sample_q", "ant0Sample.q", 10),
                      tone_case("no_ant3Sample_id7", "ant3Sample", 15, Value(7)),
                      value_case("offset_not_a_numeral", Value("6x4"), Value(3), Value(0)),
                      value_case("offset_null", Value(), Value(3), Value(0)),
                      value_case("samplesLength_real", Value(0), Value(3.0), Value(0)),
                      value_case("samplesLength_text", Value(0), Value("3"), Value(0)),
                      value_case("samplesLength_huge", Value(0), Value(std::int64_t{1} << 40), Value(0)),
                      value_case("no_id_loaded", Value(0), Value(3), Value()),
                      value_case("id_8", Value(0), Value(3), Value(8))),
    [](const auto& info) { return std::string(info.param.name); });

// The same real samplesLength, even with a whole value, is refused when the table has yet to be
// made. Here the table already has 2 rows, so the 2.0 is not used to size anything and the tone at
// offset 1 is written.
TEST_F(HadmTableTest, ARealSamplesLengthIsOnlyAnErrorWhenATableIsToBeMade) {
    HadmMessage m;
    m.samplesLength = Value(2);
    m.tones.resize(1);
    write(m);
    m.samplesLength = Value(2.0);
    m.offset = Value(1);
    EXPECT_NO_THROW(write(m));
    EXPECT_EQ(table->row_count(), 2u);
    EXPECT_EQ(*at(1, "i_sample_index"), Value(1));
}

}  // namespace
}  // namespace webproxy
