#include "processing/hadm_branch.hpp"

#include "processing/hadm_analysis.hpp"
#include "processing/hadm_table.hpp"

namespace webproxy {

void handle_hadm_raw_result(HadmState& state, const HadmSettings& settings, const Value& message,
                            const Value& identifier, const Outputs& outputs, Captures& captures) {
    const HadmWriteResult written = write_hadm_raw_result(state.HADM_RAW_DATA, settings.tone_antenna_config_id, message);
    if (!written.complete) return;
    if (analyse_hadm_table(*state.HADM_RAW_DATA, settings, identifier, *written.connHandle, *written.samplesLength,
                           outputs, captures))
        state.HADM_RAW_DATA.reset();  // the packet is queued: the next result starts a new table
}

}  // namespace webproxy
