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
      capture_writers_(capture_writers),
      capture_folder_(std::move(capture_folder)) {}

void Router::onMessage(std::string_view msg) {
    if (is_enable_acknowledgement(msg, "RTLS_CMD_AOA_ENABLE")) load_aoa(aoa, AOA_SETTING_KEYS);
    if (is_enable_acknowledgement(msg, "RTLS_CMD_CL_AOA_ENABLE")) load_aoa(cl_aoa, CL_AOA_SETTING_KEYS);
    if (is_enable_acknowledgement(msg, "RTLS_CMD_HADM_ENABLE")) load_hadm();

    if (!contains(msg, "RESULT_RAW")) {
        outputs_.to_front_ends(std::string(msg));
        return;
    }
    Value message;
    try {
        message = parse_json(msg);
    } catch (const JsonParseError&) {
        outputs_.console("Rrror parsing msg");
        throw;
    }
    const Value& identifier = message["identifier"];
    (void)identifier;
}

void Router::load_aoa(AoaSettings& settings, const AoaSettingKeys& keys) {
    load_aoa_settings(settings, read_configuration_file(configuration_file_), keys);
}

void Router::load_hadm() { load_hadm_settings(hadm, read_configuration_file(configuration_file_)); }

}  // namespace webproxy
