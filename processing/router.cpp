#include "processing/router.hpp"

#include "formats/json_reader.hpp"

namespace webproxy {

namespace {

bool contains(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

bool is_enable_acknowledgement(std::string_view text, std::string_view command) {
    return contains(text, command) && contains(text, "RTLS_SUCCESS");
}

}  // namespace

Router::Router(std::string configuration_file, Outputs outputs, CaptureWriters& capture_writers,
               CaptureFolder capture_folder)
    : configuration_file_(std::move(configuration_file)),
      outputs_(std::move(outputs)),
      captures_(std::move(capture_folder), capture_writers) {}

void Router::onMessage(std::string_view msg) {
    if (is_enable_acknowledgement(msg, "RTLS_CMD_AOA_ENABLE")) load_aoa(AOA_RAW_DATA, aoa, AOA_SETTING_KEYS);
    if (is_enable_acknowledgement(msg, "RTLS_CMD_CL_AOA_ENABLE"))
        load_aoa(CL_AOA_RAW_DATA, cl_aoa, CL_AOA_SETTING_KEYS);
    if (is_enable_acknowledgement(msg, "RTLS_CMD_HADM_ENABLE")) load_hadm();

    if (!contains(msg, "RESULT_RAW")) {
        outputs_.to_front_ends(std::string(msg));
        return;
    }
    Value message;
    try {
        if (msg.size() > max_raw_result_size)
            throw JsonParseError("raw result of " + std::to_string(msg.size()) + " bytes, more than " +
                                     std::to_string(max_raw_result_size) + " bytes are not read",
                                 0);
        message = parse_json(msg);
    } catch (const JsonParseError&) {
        outputs_.console("Rrror parsing msg");
        throw;
    }
    const Value& identifier = message["identifier"];

    if (contains(msg, "RTLS_CMD_HADM_RESULT_RAW"))
        handle_hadm_raw_result(hadm_state, hadm, message, identifier, outputs_, captures_);
    const AoaOutputs aoa_outputs{outputs_, captures_};
    const bool is_cl_aoa = contains(msg, "RTLS_CMD_CL_AOA_RESULT_RAW");
    if (contains(msg, "RTLS_CMD_AOA_RESULT_RAW") &&
        !handle_aoa_raw_result(AOA_BRANCH, AOA_RAW_DATA, aoa, message, identifier,
                               is_cl_aoa ? SamplesUse::copy : SamplesUse::take, aoa_outputs))
        return;
    if (is_cl_aoa)
        handle_aoa_raw_result(CL_AOA_BRANCH, CL_AOA_RAW_DATA, cl_aoa, message, identifier, SamplesUse::take,
                              aoa_outputs);
}

void Router::load_aoa(AoaRawData& raw_data, AoaSettings& settings, const AoaSettingKeys& keys) {
    raw_data.clear();
    load_aoa_settings(settings, read_configuration_file(configuration_file_), keys);
}

void Router::load_hadm() {
    hadm_state.HADM_RAW_DATA.reset();
    load_hadm_settings(hadm, read_configuration_file(configuration_file_));
}

}  // namespace webproxy
