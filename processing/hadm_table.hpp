#pragma once
// The HADM tone table: the antenna-path table, the column lists, and the
// writing of one HADM raw result into the table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/hadm_run_reader.hpp"
#include "formats/json_value.hpp"
#include "processing/table.hpp"

namespace webproxy {

// The two sides of an HADM procedure, as messages name them.
inline constexpr std::string_view HADM_INITIATOR = "HADM_INITIATOR";
inline constexpr std::string_view HADM_REFLECTOR = "HADM_REFLECTOR";

// Tone antenna configuration id -> antennas of each side, keyed by role.
using AntennaCounts = std::map<std::string, std::int64_t, std::less<>>;
extern const std::map<std::int64_t, AntennaCounts> HADM_ANT_PATH_COMBINATION;

// Each raises JsonError for an id that is not in HADM_ANT_PATH_COMBINATION
// (including null: no id loaded yet).
std::int64_t get_num_of_ant_paths(const Value& tone_ant_config_id);
// The tone table's columns: 16 + 4P names.
std::vector<std::string> get_headers(const Value& tone_ant_config_id);
// Per path p: i_i_p, i_q_p, r_i_p, r_q_p.
std::vector<std::string> get_vennic_headers(const Value& tone_ant_config_id);

// The one HADM tone table, and what is known of it.
struct HadmState {
    std::optional<Table> HADM_RAW_DATA;  // no table, or the table being filled
    // Raised by every write that changes the table: a table made, a row
    // added, a cell that reads or prints differently. Whatever was learnt of
    // the table at one count holds as long as the count stays the same.
    std::uint64_t changes = 0;
    // What the values in the table's cells take beyond the cells themselves
    // (Value::heap_bytes): texts, arrays, objects. The cells are bounded by
    // the rows; this by max_tone_table_value_bytes.
    std::size_t value_bytes = 0;

    // The last analysis of the table, kept while the table stays as it was
    // then: it fell short of 75 tones (no error) or failed with an error.
    struct KeptAnalysis {
        std::uint64_t at_changes = 0;
        std::optional<std::string> error;
    };
    std::optional<KeptAnalysis> kept_analysis;

    // No table any more (a successful analysis, an enable acknowledgement).
    void discard() {
        HADM_RAW_DATA.reset();
        value_bytes = 0;
        kept_analysis.reset();
    }
};

// A legitimate procedure's values (a status text per side and tone) take
// some kilobytes.
inline constexpr std::size_t max_tone_table_value_bytes = std::size_t{64} << 20;

// What the analysis needs of the message that was written.
struct HadmWriteResult {
    const Value* connHandle = nullptr;     // points into the message
    const Value* samplesLength = nullptr;  // points into the message
    bool complete = false;                 // no peak RSSI missing on either side
};

// Writes one HADM raw result (the parsed message) into the table, making the
// table first when there is none, and counts the changes and the values'
// bytes. A message whose tones would take the table beyond 65,536 rows, or
// its values beyond max_tone_table_value_bytes, is refused (JsonError) with
// the table left as it was; other errors (JsonError) leave whatever was
// written before them in the table.
HadmWriteResult write_hadm_raw_result(HadmState& state, const Value& tone_ant_config_id, const Value& message);

// The same for a run of tones read straight into a typed record; the result
// points into the run.
HadmWriteResult write_hadm_run(HadmState& state, const Value& tone_ant_config_id, const HadmRun& run);

}  // namespace webproxy
