#pragma once
// The message router: classifies every back-end message, loads the feature
// settings on enable acknowledgements, relays what is not a raw result and
// hands raw results to the AoA, CL AoA and HADM branches. Holds all raw-result
// state; used by one thread, one message at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_reader.hpp"
#include "processing/aoa_assembler.hpp"
#include "processing/capture/capture_files.hpp"
#include "processing/capture/capture_writers.hpp"
#include "processing/feature_settings.hpp"
#include "processing/hadm_branch.hpp"

namespace webproxy {

// A raw result that is not valid JSON ("Rrror parsing msg" has been printed).
class UnreadableRawResult : public JsonParseError {
public:
    explicit UnreadableRawResult(const JsonParseError& error) : JsonParseError(error) {}
};

class Router {
public:
    Router(std::string configuration_file, Outputs outputs, CaptureWriters& capture_writers,
           CaptureFolder capture_folder = CaptureFolder::beside_executable());

    // Handles one back-end message. Errors leave as exceptions; the caller
    // contains them and goes on with the next message. A message relayed to
    // the front ends is moved on as it is, not copied.
    void onMessage(std::string msg);

    // A raw result above this size is not read (reading one costs a few
    // times its size in memory); plain texts are relayed whatever their size.
    static constexpr std::size_t max_raw_result_size = 16 * 1024 * 1024;

    // The feature settings in force (written only by enable acknowledgements)
    // and the raw state of each feature, to look at.
    const AoaSettings& aoa_settings() const { return aoa_.settings(); }
    const AoaSettings& cl_aoa_settings() const { return cl_aoa_.settings(); }
    const HadmSettings& hadm_settings() const { return hadm_; }
    const AoaRawData& aoa_raw_data() const { return aoa_.records(); }
    const AoaRawData& cl_aoa_raw_data() const { return cl_aoa_.records(); }
    const HadmState& hadm_state() const { return hadm_state_; }
    const OpenRecordBudget& open_records() const { return open_records_; }

    // Raw results in their common forms are read straight into typed records
    // (the fast paths); every other text, or all of them when this is off,
    // is parsed whole, and the HADM analysis works on its typed road (off: on
    // table operations). Both give the same outcome. On by default.
    void use_fast_paths(bool on) { fast_paths_ = on; }

private:
    // Discards the feature's raw state and loads its settings, telling the
    // watcher the settings then in force and how the load ended.
    void load(Feature feature);
    void tell_loaded(Feature feature, std::optional<std::string_view> failure) const;
    void load_hadm();
    // Handles the raw result on a fast path and returns true, or returns
    // false, having changed nothing, when the text is not in a common form.
    bool try_fast_path(std::string_view msg, bool is_hadm, bool is_aoa, bool is_cl_aoa);

    std::string configuration_file_;
    Outputs outputs_;
    Captures captures_;
    OpenRecordBudget open_records_;  // of both AoA assemblers
    AoaAssembler aoa_{AOA_BRANCH, open_records_};
    AoaAssembler cl_aoa_{CL_AOA_BRANCH, open_records_};
    HadmSettings hadm_;
    HadmState hadm_state_;  // holds HADM_RAW_DATA
    JsonReadScratch reading_;  // for every raw result read
    bool fast_paths_ = true;
};

// Router::onMessage as the back-end link's handler: the watcher is told why a
// message failed (an unreadable raw result, or any other error) before the
// error goes on to the link, which reports it.
void route_message(Router& router, Events* events, std::string msg);

}  // namespace webproxy
