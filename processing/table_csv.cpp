/*
 * Builds the CSV text of a table in one string, the header from the column names and then the rows
 * in table order.
 */
#include "processing/table_csv.hpp"

#include "formats/csv.hpp"

namespace webproxy {

std::string table_csv_text(const Table& table, RowLabels labels) {
    const bool with_labels = labels == RowLabels::with;
    std::string out;
    // Only an estimate; the string still grows when the text is longer.
    out.reserve(64 * (table.row_count() + 1) * (table.column_count() / 4 + 1));

    bool first = !with_labels;  // with labels the header starts with an empty field
    for (const auto& name : table.columns()) {
        if (!first) out += ',';
        first = false;
        append_csv_field(out, name);
    }
    out += '\n';

    table.for_each_row([&](Table::Label label, std::size_t row) {
        if (with_labels) out += std::to_string(label);
        for (std::size_t c = 0; c < table.column_count(); ++c) {
            // Without labels the first field takes no comma.
            if (c > 0 || with_labels) out += ',';
            if (const Value* v = table.cell(row, c)) append_csv_value(out, *v);
        }
        out += '\n';
    });
    return out;
}

}  // namespace webproxy
