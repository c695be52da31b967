#pragma once
// The assembly of one AoA-shaped feature's measurements (AoA or CL AoA) from
// their chunks: the feature's settings and open records, and a chunk handled
// as it arrives, from a parsed message or read straight into a typed record
// (the fast path). Both give the same outcome.

#include <string>

#include "core/outputs.hpp"
#include "formats/aoa_chunk_reader.hpp"
#include "formats/json_value.hpp"
#include "processing/aoa_branch.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/feature_settings.hpp"
#include "processing/open_record_budget.hpp"

namespace webproxy {

// How the branch may use the chunk's samples: take them out of the message
// when no later branch reads it, copy them otherwise.
enum class SamplesUse { copy, take };

class AoaAssembler {
public:
    // budget: the one that the AoA and CL AoA assemblers share.
    AoaAssembler(const AoaBranch& branch, OpenRecordBudget& budget) : branch_(branch), budget_(budget) {}
    AoaAssembler(const AoaAssembler&) = delete;
    AoaAssembler& operator=(const AoaAssembler&) = delete;

    // For an enable acknowledgement: the open records go, then the settings
    // load from the configuration file (ConfigurationError, JsonError).
    void load(const std::string& configuration_file);

    // Handles one chunk (the parsed message) of the given identifier. Returns
    // false when the chunk was dropped for its sample count: the handling of
    // the message ends there. Other faults raise; what earlier steps stored
    // stays. The payload's members are read in the order handle, offset,
    // channel, samplesLength, rssi, antenna (for the triangular antenna type
    // only), samples: an absent one ends the handling where it is read.
    bool handle_raw_result(Value& message, const Value& identifier, SamplesUse samples_use, const Outputs& outputs,
                           Captures& captures);
    // The same for a chunk read straight into a typed record; its samples are taken.
    bool handle_chunk(AoaChunk& chunk, const Outputs& outputs, Captures& captures);

    const AoaSettings& settings() const { return settings_; }
    const AoaRawData& records() const { return records_; }

private:
    template <class Chunk>
    bool handle(Chunk& chunk, const Value& identifier, SamplesUse samples_use, const Outputs& outputs,
                Captures& captures);
    void emit(AccumulationRecord& record, const Value& identifier, const Value& handle, const Value& channel,
              const Value& announced, const Outputs& outputs, Captures& captures);

    const AoaBranch& branch_;
    OpenRecordBudget& budget_;
    AoaSettings settings_;
    AoaRawData records_;
};

}  // namespace webproxy
