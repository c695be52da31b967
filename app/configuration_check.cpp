/*
 * Tries a configuration file against each feature in turn and tells the outcome in text lines,
 * with a verdict at the end. check_configuration calls check_feature, which picks the feature's
 * loader and turns an exception into a "does not load" line, so one bad feature does not keep the
 * others from being checked. A feature passes in two steps: its settings must load, and then a
 * calculation made from them must succeed.
 */
#include "app/configuration_check.hpp"

#include <exception>
#include <optional>

#include "core/feature.hpp"
#include "formats/json_writer.hpp"
#include "processing/aoa_sample_count.hpp"
#include "processing/feature_settings.hpp"
#include "processing/hadm_table.hpp"

namespace webproxy {

namespace {

// What one feature would load, or why not: its line and whether it is usable.
struct FeatureCheck {
    // A default-made check has an empty line and counts as not good.
    std::string line;
    bool good = false;
};

std::string yes_no(bool on) { return on ? "yes" : "no"; }

// The settings in the words of the file's members; values as the file gives them.
std::string described(const AoaSettings& s, const AoaSettingKeys& keys) {
    // The labels come from keys, so the same text serves both AoA features, each with its own
    // member names.
    return std::string(keys.algo) + " " + to_packet_text(s.algo) + ", " + std::string(keys.algo_speed) + " " +
           to_packet_text(s.algo_speed) + ", antenna " + to_packet_text(s.selected_ant) + " and filtering " +
           to_packet_text(s.filtering) + " (from " + std::string(keys.sampling_control) + "), " +
           std::string(keys.ant_type) + " " + to_packet_text(s.ant_type) + ", saving raw data " +
           yes_no(s.save_raw) + ", " + std::string(keys.slot_durations) + " " + to_packet_text(s.slot_duration) +
           ", " + std::string(keys.sample_rate) + " " + to_packet_text(s.sample_rate);
}

FeatureCheck check_aoa(const std::string& path, const AoaSettingKeys& keys) {
    AoaSettings settings;
    // Outside the try below on purpose: a file that cannot be read or loaded throws on to
    // check_feature, while the try is only for settings that load but give no sample count.
    load_aoa_settings(settings, read_configuration_file(path), keys);
    const std::string loads = "loads: " + described(settings, keys);
    try {
        // The braces build the whole line before returning, so a throw from calc_sample_count
        // lands in the catch, which still tells the loaded settings.
        return {loads + "; a measurement has " + whole_number_text(calc_sample_count(settings)) +
                    " samples",
                true};
    } catch (const std::exception& e) {
        return {loads + "; but every chunk would fail: " + e.what(), false};
    }
}

FeatureCheck check_hadm(const std::string& path) {
    HadmSettings settings;
    load_hadm_settings(settings, read_configuration_file(path));
    const std::string loads = "loads: toneAntennaConfigId " + to_packet_text(settings.tone_antenna_config_id) +
                              ", hadm_raw_analyze_algo " + to_packet_text(settings.algo) + ", saving raw data " +
                              yes_no(settings.save_raw);
    try {
        // Called for its exception as much as for its count: an id it refuses makes the feature
        // not good although its settings loaded.
        const std::int64_t paths = get_num_of_ant_paths(settings.tone_antenna_config_id);
        return {loads + "; " + std::to_string(paths) + (paths == 1 ? " antenna path" : " antenna paths"), true};
    } catch (const std::exception& e) {
        return {loads + "; but every HADM result would fail: " + e.what() + " (toneAntennaConfigId is 0 to 7)",
                false};
    }
}

// Loads the feature as its enable acknowledgement would: the file read anew.
FeatureCheck check_feature(Feature feature, const std::string& path) {
    try {
        switch (feature) {
        case Feature::aoa: return check_aoa(path, AOA_SETTING_KEYS);
        case Feature::cl_aoa: return check_aoa(path, CL_AOA_SETTING_KEYS);
        case Feature::hadm: return check_hadm(path);
        }
    } catch (const std::exception& e) {
        return {std::string("does not load: ") + e.what(), false};
    }
    // Reached only by a Feature value that no case names; the empty result makes it count as
    // failed.
    return {};
}

}  // namespace

ConfigurationCheck check_configuration(const std::string& path) {
    ConfigurationCheck check;
    std::vector<std::string> failed;
    for (const Feature feature : all_features) {
        // Each pass reads the file again, so a file changed during the check can show different
        // contents to different features.
        const FeatureCheck found = check_feature(feature, path);
        check.lines.push_back(std::string(name_of(feature)) + ": " + found.line);
        if (!found.good) failed.emplace_back(name_of(feature));
    }
    check.good = failed.empty();
    std::string verdict = "configuration file '" + path + "' ";
    if (check.good) {
        verdict += "is good: every feature loads";
    } else {
        // The noun stays plural and the verb follows the number of failures: "1 of 3 features
        // fails (", "2 of 3 features fail (".
        verdict += "is not good: " + std::to_string(failed.size()) + " of " + std::to_string(all_features.size()) +
                   (failed.size() == 1 ? " features fails (" : " features fail (");
        // No comma before the first name, as i is 0 there.
        for (std::size_t i = 0; i < failed.size(); ++i) verdict += (i ? ", " : "") + failed[i];
        verdict += ")";
    }
    check.lines.push_back(std::move(verdict));
    return check;
}

}  // namespace webproxy
