#pragma once
// The HADM capture files: a tone table (the whole table, or the subset of 75
// tones) as CSV without row labels.

#include "formats/json_value.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/table.hpp"

namespace webproxy {

// A capture of the table as it is now, named with count; its text is made
// on the capture writer.
CaptureFile hadm_table_capture(Table table, Value count);

}  // namespace webproxy
