/*
 * Moves the table into shared const ownership, so that copies of the text function share one
 * table; the CSV is built when called.
 */
#include "processing/capture/hadm_capture.hpp"

#include <memory>
#include <utility>

#include "processing/table_csv.hpp"

namespace webproxy {

CaptureFile hadm_table_capture(Table table, Value count) {
    return {Feature::hadm, std::move(count), [table = std::make_shared<const Table>(std::move(table))] {
                return CaptureText{table_csv_text(*table, RowLabels::without), {}};
            }};
}

}  // namespace webproxy
