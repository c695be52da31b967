#pragma once
// The table type on which the HADM processing works: named columns in order,
// rows with unique integer labels in the order they came into the table, and
// cells that are missing or hold a value exactly as the JSON reader delivered
// it (an integer stays an integer, a real a real, a text a text).
//
// Cells are stored column by column, so that a walk over one column, a mean
// or a subtraction touches one contiguous vector. A cell written with null,
// or with a real that is not a number, is stored as missing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/json_value.hpp"

namespace webproxy {

// A table operation that cannot be done: an unknown column, arithmetic on a
// cell that is not a number, an ordering of values that cannot be compared.
class TableError : public JsonError {
public:
    using JsonError::JsonError;
};

using Cell = std::optional<Value>;

class Table {
public:
    using Label = std::int64_t;

    Table() = default;
    // Makes a table with these row labels (unique) and column names (distinct),
    // every cell missing.
    Table(const std::vector<Label>& labels, std::vector<std::string> columns);
    // Rows labelled 0 to row_count - 1 (none when row_count <= 0).
    static Table with_label_range(Label row_count, std::vector<std::string> columns);

    // Columns.
    const std::vector<std::string>& columns() const { return columns_; }
    std::size_t column_count() const { return columns_.size(); }
    std::optional<std::size_t> find_column(std::string_view name) const;
    // Position of a column; TableError when there is none of that name.
    std::size_t column_index(std::string_view name) const;

    // Rows (count, labels, positions).
    std::size_t row_count() const { return labels_.size(); }
    const std::vector<Label>& labels() const { return labels_; }
    Label label_at(std::size_t row) const { return labels_[row]; }
    std::optional<std::size_t> find_row(Label label) const;
    // Position of the row with this label, adding it at the end (every cell
    // missing) when the table has none.
    std::size_t row_for(Label label);

    // Cells. nullptr for a missing cell.
    const Value* cell(std::size_t row, std::size_t column) const {
        const Cell& c = cells_[column][row];
        return c ? &*c : nullptr;
    }
    const Value* cell(Label label, std::string_view column) const;
    const std::vector<Cell>& column_cells(std::size_t column) const { return cells_[column]; }

    // Sets a cell, replacing what was there; a row of an absent label is first
    // added at the end.
    void set(Label label, std::string_view column, const Value& value);
    // Returns whether the cell changed: it was missing, or reads or prints
    // differently now (another kind, another value, a real with another sign
    // of zero). A cell that holds an array or an object counts as changed.
    bool set_at(std::size_t row, std::size_t column, const Value& value);

    // True when the column holds a missing cell (never for a table without rows).
    bool has_missing(std::string_view column) const;

    // Calls visit(label, row) for each row in order; row is the position to
    // read cells with cell(row, column).
    template <class Visit>
    void for_each_row(Visit&& visit) const {
        for (std::size_t row = 0; row < labels_.size(); ++row) visit(labels_[row], row);
    }

    // Adds a copy of row `row` of `source` (its label and cells) at the end.
    // The source must have the same columns; its label must not be here yet.
    void append_row_from(const Table& source, std::size_t row);
    // The same for several rows in turn, the columns compared once.
    void append_rows_from(const Table& source, std::span<const std::size_t> rows);

    // Sorts the rows by one column, ascending and stable. Numbers compare by
    // value, texts by their bytes; missing cells go last. Other kinds, or
    // numbers mixed with texts, cannot be ordered: TableError.
    void sort_by(std::string_view column);

    // Adds a column at the end whose cells are compute(cell of `from`) row by
    // row; a missing cell of `from` gives a missing cell.
    void add_column(std::string name, std::string_view from, const std::function<Value(const Value&)>& compute);

    // Arithmetic mean of the cells that are not missing, summed in row order,
    // as a real; NaN when every cell is missing. A cell that is not a number:
    // TableError.
    double mean(std::string_view column) const;

    // A new table of these columns, in this order, with every row and label.
    Table select_columns(const std::vector<std::string>& names) const;

    // Subtracts amount from every cell of the column; results are reals and a
    // missing cell stays missing. A cell that is not a number: TableError.
    void subtract(std::string_view column, double amount);

    // A number cell's value as arithmetic uses it: integers converted to the
    // nearest double. Texts, booleans, arrays and objects: TableError.
    static double arithmetic_value(const Value& v);

    // Room for this many rows without reallocating.
    void reserve_rows(std::size_t rows);

private:
    void check_new_column(const std::string& name) const;
    void index_row(Label label, std::size_t row);

    std::vector<std::string> columns_;
    std::vector<std::vector<Cell>> cells_;  // cells_[column][row]
    std::vector<Label> labels_;
    // Row of each label: small non-negative labels (the usual sample
    // indexes) in a plain vector, any others in a hash map.
    static constexpr std::size_t no_row = static_cast<std::size_t>(-1);
    std::vector<std::size_t> dense_rows_;
    std::unordered_map<Label, std::size_t> sparse_rows_;
};

}  // namespace webproxy
