/*
 * Holds cells column by column with rows found by integer label, and fills, sorts, averages and
 * copies them. The label list, the cell vectors and the label index describe the same rows and
 * have to stay in step; the index is split between a vector for small labels and a hash map for
 * the others. Names and labels are turned into positions first, and the cells are then reached by
 * position. Code that adds a single row indexes its label before appending it, because the new
 * position is the list's size at that moment.
 */
#include "processing/table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace webproxy {

namespace {

// Null and NaN count as missing, so they are stored as missing.
bool stored_as_missing(const Value& value) {
    return value.is_null() || (value.is_real() && std::isnan(value.as_real()));
}

Cell stored_cell(Value value) {
    if (stored_as_missing(value)) return std::nullopt;
    return Cell(std::move(value));
}

// Whether two values read and print exactly alike: the same kind and the
// same value, reals to the bit. Arrays and objects are not compared.
bool reads_alike(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    // Comparing bits keeps 0.0 and -0.0 apart, which == would take as equal.
    case Value::Kind::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::BigInt:
    case Value::Kind::String: return a == b;
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Written: break;
    }
    return false;
}

}  // namespace

Table::Table(const std::vector<Label>& labels, std::vector<std::string> columns) {
    columns_.reserve(columns.size());
    for (auto& name : columns) check_new_column(name), columns_.push_back(std::move(name));
    labels_.reserve(labels.size());
    for (Label label : labels) {
        if (find_row(label)) throw TableError("row label " + std::to_string(label) + " given twice");
        index_row(label, labels_.size());
        labels_.push_back(label);
    }
    cells_.assign(columns_.size(), std::vector<Cell>(labels_.size()));
}

Table Table::with_label_range(Label row_count, std::vector<std::string> columns) {
    Table table({}, std::move(columns));
    // Labels 0 to n - 1 are distinct, and each is its own row.
    const auto rows = static_cast<std::size_t>(std::max<Label>(row_count, 0));
    table.labels_.resize(rows);
    std::iota(table.labels_.begin(), table.labels_.end(), Label{0});
    table.dense_rows_.resize(rows);
    std::iota(table.dense_rows_.begin(), table.dense_rows_.end(), std::size_t{0});
    for (auto& column : table.cells_) column.resize(rows);
    return table;
}

void Table::check_new_column(const std::string& name) const {
    if (find_column(name)) throw TableError("column '" + name + "' given twice");
}

std::optional<std::size_t> Table::find_column(std::string_view name) const {
    for (std::size_t c = 0; c < columns_.size(); ++c)
        if (std::string_view(columns_[c]) == name) return c;  // the length compared first
    return std::nullopt;
}

std::size_t Table::column_index(std::string_view name) const {
    if (auto c = find_column(name)) return *c;
    throw TableError("no column '" + std::string(name) + "'");
}

std::optional<std::size_t> Table::find_row(Label label) const {
    if (label >= 0 && static_cast<std::size_t>(label) < dense_rows_.size()) {
        const std::size_t row = dense_rows_[static_cast<std::size_t>(label)];
        // An empty slot does not prove the label absent, so the search goes on in the map. Label
        // 300 in an empty table is over the limit of 256 and goes to the map; with 30 rows the
        // limit is 316, and label 310 grows the vector past slot 300, which stays no_row.
        if (row != no_row) return row;
    }
    if (sparse_rows_.empty()) return std::nullopt;
    auto it = sparse_rows_.find(label);
    if (it == sparse_rows_.end()) return std::nullopt;
    return it->second;
}

void Table::index_row(Label label, std::size_t row) {
    // The vector grows only while it stays within about twice the row count.
    const std::size_t dense_limit = 2 * labels_.size() + 256;
    if (label >= 0 && static_cast<std::size_t>(label) < std::max(dense_limit, dense_rows_.size())) {
        const auto at = static_cast<std::size_t>(label);
        if (at >= dense_rows_.size()) dense_rows_.resize(at + 1, no_row);
        dense_rows_[at] = row;
        if (!sparse_rows_.empty()) sparse_rows_.erase(label);  // it may have been sparse before the vector grew
    } else {
        sparse_rows_[label] = row;
    }
}

void Table::reserve_rows(std::size_t rows) {
    labels_.reserve(rows);
    for (auto& column : cells_) column.reserve(rows);
}

std::size_t Table::row_for(Label label) {
    if (auto row = find_row(label)) return *row;
    index_row(label, labels_.size());
    labels_.push_back(label);
    for (auto& column : cells_) column.emplace_back();
    return labels_.size() - 1;
}

const Value* Table::cell(Label label, std::string_view column) const {
    const std::size_t c = column_index(column);
    auto row = find_row(label);
    if (!row) throw TableError("no row labelled " + std::to_string(label));
    return cell(*row, c);
}

void Table::set(Label label, std::string_view column, const Value& value) {
    // Looked up before the row, so that an unknown column throws without leaving an added row
    // behind.
    const std::size_t c = column_index(column);
    set_at(row_for(label), c, value);
}

bool Table::set_at(std::size_t row, std::size_t column, const Value& value) {
    Cell& at = cells_[column][row];
    if (stored_as_missing(value)) {
        const bool changed = at.has_value();
        at.reset();
        return changed;
    }
    // A value that reads and prints as the one stored is left in place.
    if (at && reads_alike(*at, value)) return false;
    at = value;
    return true;
}

bool Table::has_missing(std::string_view column) const {
    const auto& cells = cells_[column_index(column)];
    return std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return !c.has_value(); });
}

void Table::append_row_from(const Table& source, std::size_t row) { append_rows_from(source, {&row, 1}); }

void Table::append_rows_from(const Table& source, std::span<const std::size_t> rows) {
    // Cells are copied by column position, so the names must match in order too.
    if (source.columns_ != columns_) throw TableError("row copied between tables of different columns");
    for (const std::size_t row : rows) {
        const Label label = source.labels_[row];
        // Rows before a duplicate stay appended when this throws. It also stops a table from
        // copying its own rows, whose labels are found here.
        if (find_row(label)) throw TableError("row label " + std::to_string(label) + " already in the table");
        index_row(label, labels_.size());
        labels_.push_back(label);
        for (std::size_t c = 0; c < cells_.size(); ++c) cells_[c].push_back(source.cells_[c][row]);
    }
}

void Table::sort_by(std::string_view column) {
    // A reference to the live column, which the permutation below reorders; it may be read only
    // until the order is complete.
    const auto& keys = cells_[column_index(column)];
    bool numbers = false;
    bool texts = false;
    for (const Cell& key : keys) {
        if (!key) continue;
        if (key->is_number())
            numbers = true;
        else if (key->is_string())
            texts = true;
        else
            throw TableError(std::string("cannot order by a ") + key->kind_name() + " in column '" +
                             std::string(column) + "'");
    }
    if (numbers && texts)
        throw TableError("cannot order numbers and texts in column '" + std::string(column) + "'");

    std::vector<std::size_t> order(labels_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (numbers) {
        // Each key converted once rather than at every comparison.
        std::vector<double> values(keys.size());
        // A missing key leaves 0.0 here, which is not used: the comparison settles missing keys
        // before it looks at values.
        for (std::size_t r = 0; r < keys.size(); ++r)
            if (keys[r]) values[r] = keys[r]->as_double();
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            // Only a present key against a missing one gives true; two missing keys tie and keep
            // their order.
            if (!keys[a] || !keys[b]) return keys[a].has_value() && !keys[b].has_value();
            // Stored cells hold no NaN, so this is a valid strict ordering for the sort.
            return values[a] < values[b];
        });
    } else {
        // Also reached when no key is present; then all rows tie and nothing moves.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const Cell& x = keys[a];
            const Cell& y = keys[b];
            if (!x || !y) return x.has_value() && !y.has_value();
            return x->as_string() < y->as_string();
        });
    }

    // Rows already in order (the HADM subset is taken in order) stay as they are.
    bool in_order = true;
    for (std::size_t r = 0; r < order.size() && in_order; ++r) in_order = order[r] == r;
    if (in_order) return;

    // Apply the permutation in place, one cycle at a time, to the labels and every column.
    std::vector<bool> placed(order.size(), false);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (placed[start]) continue;
        std::size_t at = start;
        // order[at] is the old position of the row that belongs at at. Keys C, A, B give the order
        // 1, 2, 0: swapping rows 0 and 1 makes A, C, B, swapping 1 and 2 makes A, B, C, and the
        // walk stops at 2, whose entry leads back to the start.
        for (; order[at] != start; at = order[at]) {
            std::swap(labels_[at], labels_[order[at]]);
            for (auto& cells : cells_) std::swap(cells[at], cells[order[at]]);
            placed[at] = true;
        }
        placed[at] = true;
    }
    // The labels are the same as before, so each index entry is overwritten with its new position
    // and none is left over.
    for (std::size_t r = 0; r < labels_.size(); ++r) index_row(labels_[r], r);
}

void Table::add_column(std::string name, std::string_view from, const std::function<Value(const Value&)>& compute) {
    check_new_column(name);
    const std::size_t source = column_index(from);
    std::vector<Cell> cells(labels_.size());
    // compute sees no missing cell, and a null or NaN it returns is stored as missing.
    for (std::size_t r = 0; r < labels_.size(); ++r)
        if (const Cell& c = cells_[source][r]) cells[r] = stored_cell(compute(*c));
    // Added only after every cell is computed, so a throw from compute leaves the table unchanged.
    columns_.push_back(std::move(name));
    cells_.push_back(std::move(cells));
}

double Table::arithmetic_value(const Value& v) {
    if (!v.is_number())
        throw TableError(std::string("arithmetic on a ") + v.kind_name() + " cell");
    return v.as_double();
}

double Table::mean(std::string_view column) const {
    double sum = 0.0;
    std::size_t count = 0;
    for (const Cell& c : cells_[column_index(column)]) {
        if (!c) continue;
        sum += arithmetic_value(*c);
        ++count;
    }
    // Missing cells are left out of the divisor: 2, missing, 4 gives 6 / 2 = 3. A table without
    // rows also gives NaN.
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return sum / static_cast<double>(count);
}

Table Table::select_columns(const std::vector<std::string>& names) const {
    Table result;
    // Rows keep their positions, so the label index can be copied as it is.
    result.labels_ = labels_;
    result.dense_rows_ = dense_rows_;
    result.sparse_rows_ = sparse_rows_;
    for (const auto& name : names) {
        result.check_new_column(name);
        result.cells_.push_back(cells_[column_index(name)]);
        result.columns_.push_back(name);
    }
    return result;
}

void Table::subtract(std::string_view column, double amount) {
    for (Cell& c : cells_[column_index(column)]) {
        if (!c) continue;
        // An integer 5 less 2.0 is stored as the real 3.0. A cell that is not a number throws
        // here, with the rows above it already changed.
        const double result = arithmetic_value(*c) - amount;
        // Infinity less infinity is NaN, which must not be stored in a cell.
        if (std::isnan(result))
            c.reset();
        else
            *c = Value(result);
    }
}

}  // namespace webproxy
