#include "processing/hadm_branch.hpp"

#include "processing/hadm_analysis.hpp"
#include "processing/hadm_table.hpp"

namespace webproxy {

namespace {

// Analyses the table when the run just written left it complete.
void analyse_when_complete(HadmState& state, const HadmSettings& settings, const HadmWriteResult& written,
                           const Value& identifier, const Outputs& outputs, Captures& captures,
                           HadmAnalysisRoad road) {
    if (!written.complete) return;
    // A table that has not changed since its last analysis gives the same
    // outcome: it is not analysed, nor saved, again.
    if (const auto& kept = state.kept_analysis; kept && kept->at_changes == state.changes) {
        if (kept->error) throw JsonError(*kept->error);
        report_hadm_shortfall(outputs, identifier);
        return;
    }
    const std::uint64_t analysed_at = state.changes;
    try {
        if (analyse_hadm_table(*state.HADM_RAW_DATA, settings, identifier, *written.connHandle,
                               *written.samplesLength, outputs, captures, road)) {
            state.discard();  // the packet is queued: the next result starts a new table
            return;
        }
        state.kept_analysis = {analysed_at, std::nullopt};
    } catch (const JsonError& error) {
        state.kept_analysis = {analysed_at, error.what()};
        throw;
    }
}

}  // namespace

void handle_hadm_raw_result(HadmState& state, const HadmSettings& settings, const Value& message,
                            const Value& identifier, const Outputs& outputs, Captures& captures,
                            HadmAnalysisRoad road) {
    analyse_when_complete(state, settings, write_hadm_raw_result(state, settings.tone_antenna_config_id, message),
                          identifier, outputs, captures, road);
}

void handle_hadm_run(HadmState& state, const HadmSettings& settings, const HadmRun& run, const Outputs& outputs,
                     Captures& captures) {
    analyse_when_complete(state, settings, write_hadm_run(state, settings.tone_antenna_config_id, run),
                          run.identifier, outputs, captures, HadmAnalysisRoad::typed);
}

}  // namespace webproxy
