#pragma once
// The ranging analysis of a complete HADM tone table: the 75-tone subset,
// the round-trip distances and their mean, the DC-corrected Vennic I/Q table
// and the hadm analysis packet.

#include <cstddef>
#include <cstdint>

#include "core/outputs.hpp"
#include "formats/json_value.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/feature_settings.hpp"
#include "processing/table.hpp"

namespace webproxy {

inline constexpr double hadm_rtt_timebase_resolution = 2.0833333333333335e-08;  // seconds per tick
inline constexpr std::int64_t hadm_speed_of_light = 300000000;                  // metres per second
inline constexpr std::size_t hadm_subset_size = 75;

// Statuses with which a side's tone counts as received.
inline constexpr const char* hadm_qualifying_statuses[] = {"ONE_OR_MORE_BIT_ERROR", "PACKET_CORRECTLY_RECEIVED"};

// The rows (label 0 excluded) that both sides received on the same
// frequency, the first of each initiator frequency, in table order, until
// 75 are taken. Fewer rows when the table does not hold 75.
Table select_hadm_subset(const Table& table);

// Distance in metres of one round trip of `ticks` timebase ticks.
double rtt_distance(double ticks);

// Adds the column i_rtt_dist (from i_pk_rtt_ticks) at the end.
void add_rtt_distances(Table& subset);

// The per-path I/Q columns of the subset with each side's mean DC offset
// removed.
Table make_vennic_table(const Table& subset, const Value& tone_ant_config_id);

// The line (and outcome) of a complete table of identifier that cannot give 75 tones.
void report_hadm_shortfall(const Outputs& outputs, const Value& identifier);

// How the analysis works: on the tones read as numbers straight from the
// table's cells (typed), or by table operations, a subset table and a Vennic
// table (general). The two give the same packet, lines, events, captures
// and errors; the typed road takes the general one for a table whose cells
// it reads are not all numbers.
enum class HadmAnalysisRoad { typed, general };

// Analyses a complete tone table. Queues the hadm packet and returns true on
// success; prints the shortfall line and returns false when 75 tones cannot
// be gathered. Errors leave as exceptions. When saving, the whole-table file
// and the subset file go to the captures; their failures are theirs alone.
bool analyse_hadm_table(const Table& table, const HadmSettings& settings, const Value& identifier,
                        const Value& connHandle, const Value& samplesLength, const Outputs& outputs,
                        Captures& captures, HadmAnalysisRoad road = HadmAnalysisRoad::typed);

}  // namespace webproxy
