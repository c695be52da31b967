/*
 * Checks a table of labelled rows and named columns, and the CSV text written from it. Rows are
 * reached by label or by position, and the tests follow both through writes, sorting, row copies
 * and column selection, where a label must stay with its row. Cells keep the kind of value they
 * were given, and a cell that was never written, is null or is NaN counts as missing. That notion
 * of missing runs through the means, the subtraction, the sort order and the empty CSV fields.
 * Misuse is expected to end in an exception.
 */
#include "processing/table.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "processing/table_csv.hpp"

namespace webproxy {
namespace {

using ::testing::ElementsAre;
using Labels = std::vector<Table::Label>;

// Gathers the labels in row order, so that a test can compare the order itself and not only the
// contents.
Labels walk_labels(const Table& t) {
    Labels out;
    t.for_each_row([&](Table::Label label, std::size_t) { out.push_back(label); });
    return out;
}

// Writing to an unknown label appends a row at the end. Labels 0 to 9 exist at first, then 40 and
// 20 follow in the order of their first write, not sorted, which makes 12 rows.
TEST(Table, RowsKeepInsertionOrderAndWritesPastTheEndAddRows) {
    Table t = Table::with_label_range(10, {"a", "b"});
    t.set(40, "a", Value(1));
    t.set(20, "b", Value(2));
    t.set(40, "a", Value(3));  // replaces, adds nothing
    EXPECT_THAT(walk_labels(t), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 40, 20));
    ASSERT_EQ(t.row_count(), 12u);
    EXPECT_EQ(*t.cell(40, "a"), Value(3));
    EXPECT_EQ(t.cell(40, "b"), nullptr);  // the added row's other cells are missing
    EXPECT_EQ(*t.cell(20, "b"), Value(2));
    EXPECT_EQ(t.cell(5, "a"), nullptr);
}

TEST(Table, EveryLabelFindsItsRowWhateverItsSize) {
    // The table starts without rows, so each label below is added by its first write. The list
    // mixes a negative label, one beyond 32 bits, a dense run and some gaps, so a lookup that
    // suits only small consecutive labels would fail.
    Table t({}, {"a", "b"});
    const Table::Label labels[] = {300, -7, std::int64_t{1} << 40, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 310};
    for (Table::Label label : labels) t.set(label, "a", Value(label));
    for (Table::Label label : labels) {
        ASSERT_NE(t.cell(label, "a"), nullptr) << label;
        EXPECT_EQ(*t.cell(label, "a"), Value(label));
    }
    // Looking up a neighbour of 300 finds nothing and adds no row.
    EXPECT_EQ(t.find_row(299), std::nullopt);
    for (Table::Label label : labels) t.set(label, "b", Value(-label));  // no new rows
    EXPECT_EQ(t.row_count(), std::size(labels));
    // Column b holds the negated labels, so ascending order puts the largest label first. Every
    // row moves to a new place or may do so, and the lookups below must still reach the right one.
    t.sort_by("b");
    EXPECT_EQ(t.label_at(0), std::int64_t{1} << 40);
    for (Table::Label label : labels) EXPECT_EQ(*t.cell(label, "b"), Value(-label)) << label;
    EXPECT_EQ(t.row_count(), std::size(labels));
}

TEST(Table, MakingRefusesRepeatedLabelsOrColumnsAndUnknownColumns) {
    EXPECT_THROW(Table({1, 2, 1}, {"a"}), TableError);
    EXPECT_THROW(Table({1}, {"a", "a"}), TableError);
    Table t({1}, {"a"});
    EXPECT_THROW(t.set(1, "b", Value(1)), TableError);
    EXPECT_THROW(t.add_column("a", "a", [](const Value& v) { return v; }), TableError);
    // A count of zero or below gives an empty table, not an error.
    EXPECT_EQ(Table::with_label_range(0, {"a"}).row_count(), 0u);
    EXPECT_EQ(Table::with_label_range(-3, {"a"}).row_count(), 0u);
}

TEST(Table, CellsKeepTheKindTheyWereWrittenIn) {
    Table t({0}, {"int", "real", "text", "flag", "list"});
    t.set(0, "int", Value(12));
    t.set(0, "real", Value(12.0));
    t.set(0, "text", Value("12"));
    t.set(0, "flag", Value(true));
    t.set(0, "list", Value(Array{Value(1), Value(2)}));
    EXPECT_EQ(t.cell(0, "int")->kind(), Value::Kind::Int);
    EXPECT_EQ(t.cell(0, "real")->kind(), Value::Kind::Real);
    EXPECT_EQ(t.cell(0, "text")->kind(), Value::Kind::String);
    EXPECT_EQ(*t.cell(0, "flag"), Value(true));
    EXPECT_EQ(*t.cell(0, "list"), Value(Array{Value(1), Value(2)}));
    // The CSV text shows less than the cells hold: the integer 12 and the text "12" look alike,
    // while the real keeps its ".0". The list is quoted because its text contains a comma.
    EXPECT_EQ(table_csv_text(t, RowLabels::without), "int,real,text,flag,list\n12,12.0,12,true,\"[1, 2]\"\n");
}

TEST(Table, NullAndNotANumberCountAsMissing) {
    Table t({0, 1}, {"a"});
    EXPECT_TRUE(t.has_missing("a"));
    t.set(0, "a", Value(1));
    t.set(1, "a", Value(2));
    EXPECT_FALSE(t.has_missing("a"));
    t.set(1, "a", Value(nullptr));
    EXPECT_TRUE(t.has_missing("a"));
    t.set(1, "a", Value(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(t.has_missing("a"));
    t.set(1, "a", Value(std::numeric_limits<double>::infinity()));  // a number, not missing
    EXPECT_FALSE(t.has_missing("a"));
    // With no rows there is no cell that could be missing.
    EXPECT_FALSE(Table({}, {"a"}).has_missing("a"));
}

// A write tells whether the cell now reads or prints differently; what
// depends on the table (a kept analysis) goes by it.
TEST(Table, AWriteTellsWhetherItChangedTheCell) {
    struct Case {
        const char* name;
        Value before;  // null: missing
        Value after;
        bool changed;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equal in number is not enough to count as unchanged: 12 and 12.0 print differently, and so
    // do 0.0 and -0.0, although == holds for both pairs. Missing, null and NaN are interchangeable
    // here. An array is reported as changed even when it is equal, so a caller may redo work but
    // does not keep a stale result.
    const Case cases[] = {
        {"missing, then a value", Value(), Value(1), true},
        {"missing, then null", Value(), Value(), false},
        {"missing, then NaN", Value(), Value(nan), false},
        {"the same integer", Value(-55), Value(-55), false},
        {"an integer, then the same number as a real", Value(12), Value(12.0), true},
        {"another integer", Value(1), Value(2), true},
        {"the same real", Value(0.25), Value(0.25), false},
        {"zero, then negative zero", Value(0.0), Value(-0.0), true},
        {"the same text", Value("PACKET_CORRECTLY_RECEIVED"), Value("PACKET_CORRECTLY_RECEIVED"), false},
        {"another text", Value("A"), Value("B"), true},
        {"a value, then null", Value(1), Value(), true},
        {"the same boolean", Value(true), Value(true), false},
        {"the same big integer", Value(BigInteger{"123456789012345678901234"}),
         Value(BigInteger{"123456789012345678901234"}), false},
        {"an array, even the same", Value(Array{Value(1)}), Value(Array{Value(1)}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t({0}, {"a"});
        // Only sets up the starting cell; the answer of the second write is the one under test.
        t.set_at(0, 0, c.before);
        EXPECT_EQ(t.set_at(0, 0, c.after), c.changed);
    }
}

struct MeanCase {
    const char* name;
    std::vector<Value> cells;  // null: missing
    double expected;           // NaN: not a number
};

class TableMean : public ::testing::TestWithParam<MeanCase> {};

// Missing cells count neither in the sum nor in the divisor: 1, 2 and a missing cell give 3 / 2 =
// 1.5, not 1.0. With nothing to divide by, the mean is NaN and no exception is thrown.
TEST_P(TableMean, IsARealOverTheCellsPresent) {
    const MeanCase& c = GetParam();
    Table t = Table::with_label_range(static_cast<Table::Label>(c.cells.size()), {"x"});
    for (std::size_t i = 0; i < c.cells.size(); ++i) t.set(static_cast<Table::Label>(i), "x", c.cells[i]);
    const double mean = t.mean("x");
    // NaN differs from itself, so an equality check could not confirm it. The other expected means
    // are exact in binary, which allows a comparison without tolerance.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(mean));
    else
        EXPECT_EQ(mean, c.expected);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableMean,
    ::testing::Values(MeanCase{"one_two_and_missing", {Value(1), Value(2), Value()}, 1.5},
                      MeanCase{"integers_give_a_real", {Value(-55), Value(-55)}, -55.0},
                      MeanCase{"integers_and_reals", {Value(1), Value(2.5)}, 1.75},
                      MeanCase{"all_missing", {Value(), Value()}, std::nan("")},
                      MeanCase{"no_rows", {}, std::nan("")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Table, ArithmeticOnCellsThatAreNotNumbersFails) {
    // The text "3" is not converted and true does not count as 1. The two operations fail with
    // different exception types, which callers have to catch accordingly.
    for (const Value& bad : {Value("3"), Value(true), Value(Array{}), Value(Object{})}) {
        Table t({0, 1}, {"x"});
        t.set(0, "x", Value(1));
        t.set(1, "x", bad);
        EXPECT_THROW(t.mean("x"), TableError) << bad.kind_name();
        EXPECT_THROW(t.subtract("x", 1.0), JsonError) << bad.kind_name();
    }
}

// Subtracting a real turns the integer 3 into the real 2.0, and the missing cell in between stays
// missing instead of becoming -1.0.
TEST(Table, SubtractGivesRealsAndLeavesMissingCells) {
    Table t({0, 1, 2}, {"x"});
    t.set(0, "x", Value(3));
    t.set(2, "x", Value(0.5));
    t.subtract("x", 1.0);
    EXPECT_EQ(*t.cell(0, "x"), Value(2.0));
    EXPECT_EQ(t.cell(1, "x"), nullptr);
    EXPECT_EQ(*t.cell(2, "x"), Value(-0.5));
}

TEST(Table, SortOrdersNumbersByValueAndLabelsTravel) {
    Table t({7, 3, 9, 4}, {"f", "v"});
    // Integers and reals are compared with each other by value: 2402 < 2402.5 < 2480, which gives
    // labels 4, 7, 3. Label 9 has no key and goes last.
    const Value keys[] = {Value(2402.5), Value(2480), Value(), Value(2402)};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!keys[i].is_null()) t.set(t.label_at(i), "f", keys[i]);
        // Column v records each row's original position, which shows whether the whole row moved
        // along with its key.
        t.set(t.label_at(i), "v", Value(static_cast<std::int64_t>(i)));
    }
    t.sort_by("f");
    EXPECT_THAT(walk_labels(t), ElementsAre(4, 7, 3, 9));  // missing last
    EXPECT_EQ(*t.cell(7, "v"), Value(0));
    EXPECT_EQ(*t.cell(9, "v"), Value(2));
    t.set(3, "v", Value(30));  // the label still finds its row after the sort
    // Two std::size_t arguments address the cell by position, not by label: row 2 is label 3 after
    // the sort, and column 1 is v.
    EXPECT_EQ(*t.cell(std::size_t{2}, std::size_t{1}), Value(30));
}

TEST(Table, SortRefusesValuesThatCannotBeOrdered) {
    Table t({0, 1}, {"f"});
    t.set(0, "f", Value(1));
    t.set(1, "f", Value("a"));
    EXPECT_THROW(t.sort_by("f"), TableError);
    // A boolean next to a number is refused as well, not ordered as 0 or 1.
    t.set(1, "f", Value(true));
    EXPECT_THROW(t.sort_by("f"), TableError);
}

TEST(Table, CopiedRowsSelectedColumnsAndComputedColumnsKeepLabels) {
    Table source({5, 6}, {"a", "b"});
    source.set(5, "a", Value(1));
    source.set(6, "b", Value("x"));
    Table copy({}, source.columns());
    // The second argument is the row's position in the source, so 1 copies label 6 and 0 then
    // copies label 5.
    copy.append_row_from(source, 1);
    copy.append_row_from(source, 0);
    EXPECT_THAT(walk_labels(copy), ElementsAre(6, 5));
    EXPECT_EQ(*copy.cell(6, "b"), Value("x"));
    // Label 5 is already in the copy, and labels must stay unique. The line below fails for
    // another reason: the columns of the two tables differ.
    EXPECT_THROW(copy.append_row_from(source, 0), TableError);
    EXPECT_THROW(Table({}, {"a"}).append_row_from(source, 0), TableError);

    const Table picked = copy.select_columns({"b", "a"});
    EXPECT_THAT(picked.columns(), ElementsAre("b", "a"));
    EXPECT_THAT(walk_labels(picked), ElementsAre(6, 5));
    EXPECT_EQ(*picked.cell(5, "a"), Value(1));

    // The new column is computed from a and placed last. Row 6 has no a, so its result is missing
    // too.
    copy.add_column("twice", "a", [](const Value& v) { return Value(2 * v.as_double()); });
    EXPECT_THAT(copy.columns(), ElementsAre("a", "b", "twice"));
    EXPECT_EQ(copy.cell(6, "twice"), nullptr);
    EXPECT_EQ(*copy.cell(5, "twice"), Value(2.0));
}

TEST(TableCsv, WritesHeaderRowsAndLabelsUnderTheFieldRules) {
    Table t({40, 3}, {"i_i_0", "i_q_0", "r_i_0", "r_q_0"});
    t.set(40, "i_i_0", Value(1.5));
    t.set(40, "i_q_0", Value(-2.0));
    t.set(40, "r_i_0", Value(0.25));
    t.set(40, "r_q_0", Value(3.0));
    t.set(3, "i_i_0", Value("a,\"b\""));
    t.set(3, "r_q_0", Value(-55));
    // Rows appear in table order, 40 before 3. A field with a comma or quote is enclosed in quotes
    // and its inner quotes are doubled, while missing cells leave empty fields. With labels, the
    // header begins with an empty field so that the columns line up.
    EXPECT_EQ(table_csv_text(t, RowLabels::with),
              ",i_i_0,i_q_0,r_i_0,r_q_0\n"
              "40,1.5,-2.0,0.25,3.0\n"
              "3,\"a,\"\"b\"\"\",,,-55\n");
    EXPECT_EQ(table_csv_text(t, RowLabels::without),
              "i_i_0,i_q_0,r_i_0,r_q_0\n"
              "1.5,-2.0,0.25,3.0\n"
              "\"a,\"\"b\"\"\",,,-55\n");
    // A table without rows still gives its header line.
    EXPECT_EQ(table_csv_text(Table({}, {"a", "b"}), RowLabels::with), ",a,b\n");
}

}  // namespace
}  // namespace webproxy
