#include "processing/router.hpp"

#include <malloc.h>

#include <chrono>
#include <optional>
#include <utility>

#include "core/events.hpp"
#include "core/outputs.hpp"
#include "formats/aoa_chunk_reader.hpp"
#include "formats/hadm_run_reader.hpp"
#include "processing/marker_search.hpp"

namespace webproxy {

namespace {

constexpr std::string_view aoa_samples_path[] = {"message", "payload", "samples"};

// The enable commands in the order in which one text's acknowledgements load.
constexpr std::pair<std::string_view, Feature> enable_commands[] = {
    {"RTLS_CMD_AOA_ENABLE", Feature::aoa},
    {"RTLS_CMD_CL_AOA_ENABLE", Feature::cl_aoa},
    {"RTLS_CMD_HADM_ENABLE", Feature::hadm},
};

bool is_enable_acknowledgement(std::string_view text, std::string_view command) {
    return contains_marker(text, command) && contains_marker(text, "RTLS_SUCCESS");
}

// Observes the time from its making to its end, when there is a feature to count it under.
class HandlingTimer {
public:
    HandlingTimer(Events* events, std::optional<Feature> feature)
        : events_(feature ? events : nullptr), feature_(feature.value_or(Feature::aoa)),
          started_(events_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
    ~HandlingTimer() {
        if (events_) events_->raw_handled(feature_, std::chrono::steady_clock::now() - started_);
    }

private:
    Events* events_;
    Feature feature_;
    std::chrono::steady_clock::time_point started_;
};

// The allocator keeps what a large raw result took for later use, hundreds
// of MiB of it: given back to the system once the result is gone. Small
// results are not worth the walk of the heap.
class GiveBackAfterLargeResult {
public:
    explicit GiveBackAfterLargeResult(std::size_t size) : large_(size >= (std::size_t{1} << 20)) {}
    ~GiveBackAfterLargeResult() {
        if (large_) ::malloc_trim(0);
    }

private:
    bool large_;
};

}  // namespace

Router::Router(std::string configuration_file, Outputs outputs, CaptureWriters& capture_writers,
               CaptureFolder capture_folder)
    : configuration_file_(std::move(configuration_file)),
      outputs_(std::move(outputs)),
      captures_(std::move(capture_folder), capture_writers) {}

void Router::onMessage(std::string msg) {
    bool acknowledged = false;
    // The three enable commands all hold "_ENABLE", and the three raw results
    // "RESULT_RAW": one pass for both spares the six tests of every other message.
    const auto [may_acknowledge, is_raw_result] = find_markers(msg, "_ENABLE", "RESULT_RAW");
    for (const auto& [command, feature] : enable_commands)
        if (may_acknowledge && is_enable_acknowledgement(msg, command)) {
            acknowledged = true;
            load(feature);
        }

    if (!is_raw_result) {
        if (outputs_.events) {
            outputs_.events->message_received(acknowledged ? MessageKind::enable_ack : MessageKind::relayed);
            outputs_.events->text_relayed(msg);
        }
        outputs_.to_front_ends(std::move(msg));
        return;
    }
    const bool is_hadm = contains_marker(msg, "RTLS_CMD_HADM_RESULT_RAW");
    const bool is_cl_aoa = contains_marker(msg, "RTLS_CMD_CL_AOA_RESULT_RAW");
    const bool is_aoa = contains_marker(msg, "RTLS_CMD_AOA_RESULT_RAW");
    const auto feature = is_hadm     ? std::optional(Feature::hadm)
                         : is_cl_aoa ? std::optional(Feature::cl_aoa)
                         : is_aoa    ? std::optional(Feature::aoa)
                                     : std::nullopt;
    if (outputs_.events) {
        constexpr MessageKind kinds[] = {MessageKind::aoa_raw, MessageKind::cl_aoa_raw, MessageKind::hadm_raw};
        outputs_.events->message_received(feature ? kinds[index_of(*feature)] : MessageKind::other_raw);
    }
    const HandlingTimer timer(outputs_.events, feature);
    // Declared before the message, so that it acts once the message is gone.
    const GiveBackAfterLargeResult give_back(msg.size());
    if (msg.size() <= max_raw_result_size && fast_paths_ && try_fast_path(msg, is_hadm, is_aoa, is_cl_aoa)) return;
    Value message;
    try {
        if (msg.size() > max_raw_result_size)
            throw JsonParseError("raw result of " + std::to_string(msg.size()) + " bytes, more than " +
                                     std::to_string(max_raw_result_size) + " bytes are not read",
                                 0);
        // AoA samples only pass through to the packet: they are kept written.
        message = is_hadm ? parse_json(msg, reading_) : parse_json(msg, aoa_samples_path, reading_);
    } catch (const JsonParseError& error) {
        console_lines(outputs_)("Rrror parsing msg");
        throw UnreadableRawResult(error);
    }
    const Value& identifier = message["identifier"];

    if (is_hadm)
        handle_hadm_raw_result(hadm_state_, hadm_, message, identifier, outputs_, captures_,
                               fast_paths_ ? HadmAnalysisRoad::typed : HadmAnalysisRoad::general);
    if (is_aoa && !aoa_.handle_raw_result(message, identifier, is_cl_aoa ? SamplesUse::copy : SamplesUse::take,
                                          outputs_, captures_))
        return;
    if (is_cl_aoa) cl_aoa_.handle_raw_result(message, identifier, SamplesUse::take, outputs_, captures_);
}

bool Router::try_fast_path(std::string_view msg, bool is_hadm, bool is_aoa, bool is_cl_aoa) {
    // Exactly one kind: a text of two kinds goes through the branches of
    // both, and one of none only has its identifier read; the general path
    // takes those.
    if (int{is_hadm} + int{is_aoa} + int{is_cl_aoa} != 1) return false;
    if (is_hadm) {
        const std::optional<HadmRun> run = read_hadm_run(msg, reading_);
        if (!run) return false;
        handle_hadm_run(hadm_state_, hadm_, *run, outputs_, captures_);
        return true;
    }
    std::optional<AoaChunk> chunk = read_aoa_chunk(msg, (is_aoa ? AOA_BRANCH : CL_AOA_BRANCH).handle_key, reading_);
    if (!chunk) return false;
    (is_aoa ? aoa_ : cl_aoa_).handle_chunk(*chunk, outputs_, captures_);
    return true;
}

void route_message(Router& router, Events* events, std::string msg) {
    try {
        router.onMessage(std::move(msg));
    } catch (const UnreadableRawResult&) {
        if (events) events->message_error(MessageError::parse);
        throw;
    } catch (...) {
        if (events) events->message_error(MessageError::handling);
        throw;
    }
}

void Router::load(Feature feature) {
    try {
        switch (feature) {
        case Feature::aoa: aoa_.load(configuration_file_); break;
        case Feature::cl_aoa: cl_aoa_.load(configuration_file_); break;
        case Feature::hadm: load_hadm(); break;
        }
    } catch (const std::exception& error) {
        tell_loaded(feature, error.what());
        throw;
    }
    tell_loaded(feature, std::nullopt);
}

void Router::tell_loaded(Feature feature, std::optional<std::string_view> failure) const {
    if (!outputs_.events) return;
    if (feature == Feature::hadm)
        outputs_.events->settings_loaded(hadm_);
    else
        outputs_.events->settings_loaded(feature, (feature == Feature::aoa ? aoa_ : cl_aoa_).settings());
    outputs_.events->configuration_loaded(feature, failure);
}

void Router::load_hadm() {
    hadm_state_.discard();
    load_hadm_settings(hadm_, read_configuration_file(configuration_file_));
}

}  // namespace webproxy
