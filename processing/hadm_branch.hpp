#pragma once
// The HADM branch: fills the one HADM tone table from HADM raw results and runs
// the ranging analysis when the table is complete.

#include "core/outputs.hpp"
#include "formats/json_value.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/feature_settings.hpp"
#include "processing/hadm_analysis.hpp"
#include "processing/hadm_table.hpp"

namespace webproxy {

// One HADM raw result (the parsed message) of the given identifier.
void handle_hadm_raw_result(HadmState& state, const HadmSettings& settings, const Value& message,
                            const Value& identifier, const Outputs& outputs, Captures& captures,
                            HadmAnalysisRoad road = HadmAnalysisRoad::typed);

// The same for a run of tones read straight into a typed record.
void handle_hadm_run(HadmState& state, const HadmSettings& settings, const HadmRun& run, const Outputs& outputs,
                     Captures& captures);

}  // namespace webproxy
