#pragma once
// Reads an HADM raw result in its common form straight into a typed record,
// its tones as rows of values, with simdjson's On Demand API
// (raw_result_envelope.hpp) and no document built: the fast path of HADM raw results. Any text that is not in the
// common form is declined and goes to parse_json, which gives the same
// values for every text that this reader takes.
//
// The common form: the envelope of raw_result_envelope.hpp, with the payload
// {"connHandle", "offset", "samplesLength" (numbers), "role" (a text),
// "samples": [<tones, at most 1024>], "numAntennaPaths" (a number)}, in this
// order, each tone {"freq" (a number), "status" (a text), "pkRssi",
// "pkRttTicks" (numbers), "dcOffset": {"i", "q"}, then "ant0Sample",
// "ant1Sample", ... up to "ant3Sample", each {"i", "q"}}, numbers in a
// common form (common_numbers.hpp).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/json_read_scratch.hpp"
#include "formats/json_value.hpp"

namespace webproxy {

// One tone, its values as parse_json gives them.
struct HadmRunTone {
    Value freq, status, pkRssi, pkRttTicks;
    Value dc_i, dc_q;
    std::array<Value, 4> path_i, path_q;  // the antenna-path samples given
    std::size_t paths = 0;                // how many: ant0Sample to ant<paths - 1>Sample
};

struct HadmRun {
    Value identifier;  // a text
    // The payload's members, as parse_json gives them.
    Value connHandle, offset, samplesLength, role;
    std::vector<HadmRunTone> tones;
    Value numAntennaPaths;
    // What the samples array would take as values (Value::heap_bytes of the
    // array that parse_json gives).
    std::size_t samples_heap_bytes = 0;
};

std::optional<HadmRun> read_hadm_run(std::string_view text, JsonReadScratch& scratch);

}  // namespace webproxy
