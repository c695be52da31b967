#pragma once
// The CSV text of a table: a header line of the column names, then one line
// per row in table order, every line ending with a single line feed. With row
// labels, each line starts with the row's label and the header with an empty
// field. A missing cell is an empty field.

#include <string>

#include "processing/table.hpp"

namespace webproxy {

enum class RowLabels { without, with };

std::string table_csv_text(const Table& table, RowLabels labels);

}  // namespace webproxy
