#pragma once
// Reads an AoA or CL AoA chunk in its common form straight into a typed
// record, with simdjson's On Demand API and no document built: the fast path
// of the chunks. Any text that is not in the common form is declined and
// goes to parse_json, which gives the same values for every text that this
// reader takes.
//
// The common form: the envelope of raw_result_envelope.hpp, with the payload
// {<handle>, "offset", "channel", "samplesLength", "rssi", "antenna"
// (numbers, in this order), "samples": [<objects of at most 8 distinct
// members with a text, number, true, false or null>, at most 1024 of them]},
// numbers in a common form (common_numbers.hpp).

#include <optional>
#include <string_view>

#include "formats/json_read_scratch.hpp"
#include "formats/json_value.hpp"

namespace webproxy {

struct AoaChunk {
    Value identifier;  // a text
    // The payload's members, as parse_json gives them.
    Value handle, offset, channel, samplesLength, rssi, antenna;
    // The samples array kept as its packet text (Value::written), as
    // parse_json gives it when the samples are kept written.
    Value samples;
};

// handle_key: "connHandle" (AoA) or "syncHandle" (CL AoA).
std::optional<AoaChunk> read_aoa_chunk(std::string_view text, std::string_view handle_key, JsonReadScratch& scratch);

}  // namespace webproxy
