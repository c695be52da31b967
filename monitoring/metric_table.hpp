#pragma once
// Every metric of the proxy, listed once: its key in the status document,
// its Prometheus name and help, its label and the label's values. The
// exposition, the status document and the dashboard's tables are all made
// from this table; a hook names its metric and label value by enum, so a
// typo does not compile.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/events.hpp"
#include "core/feature.hpp"

namespace webproxy {

enum class Metric {
    backend_connected,
    frontends_connected,
    frontend_queue_texts,
    frontend_queue_bytes,
    backend_messages,
    texts_delivered,
    engine_answers,
    engine_datagrams_dropped,
    packets_sent,
    chunks_dropped,
    hadm_subset_failures,
    message_errors,
    captures_written,
    capture_failures,
    raw_handling_seconds,
    devices_active,
    configuration_loads,
    configuration_last_success,
    backend_connection_attempts,
    front_ends_refused,
    backend_received_bytes,
    frontend_sent_bytes,
    engine_sent_bytes,
    engine_received_bytes,
    engine_listening,
    engine_silent,
    engine_last_answer_timestamp,
    raw_data_bytes,
    raw_data_files,
    raw_data_free_bytes,
    raw_data_limit_bytes,
    raw_data_files_removed,
    configuration_loaded,
    health,
};

enum class MetricType {
    counter,
    // A counter kept in one relaxed atomic, for the relay path: adding to it
    // costs one relaxed add (a counter of the exposition, a "counter" in the
    // metric list).
    relaxed_counter,
    gauge,
    flag,       // a gauge of 0 or 1; true or false in the status document
    histogram,  // in the exposition only
};

// Where the dashboard shows a metric besides its tiles and charts.
enum class Shown { elsewhere, problems, captures, capture_folder };

struct MetricInfo {
    Metric metric;
    std::string_view key;   // in the status document
    std::string_view name;  // in the exposition
    std::string_view help;
    MetricType type;
    std::string_view label = {};                    // the label's name; empty for none
    std::span<const std::string_view> values = {};  // its values, in the order of their enum
    Shown shown = Shown::elsewhere;
    std::string_view caption = {};  // the row's words on the dashboard, when shown in a table
    // A second label, whose values go with each value of the first.
    std::string_view second_label = {};
    std::span<const std::string_view> second_values = {};
};

// The label values of each labelled metric, in the order of their enum.
inline constexpr std::array<std::string_view, 6> message_kind_values{"relayed",    "enable_ack", "aoa_raw",
                                                                      "cl_aoa_raw", "hadm_raw",   "other_raw"};
inline constexpr std::array<std::string_view, 2> message_error_values{"parse", "handling"};
inline constexpr std::array<std::string_view, 2> datagram_drop_values{"not_utf8", "send_failed"};
inline constexpr std::array<std::string_view, 3> feature_values{name_of(Feature::aoa), name_of(Feature::cl_aoa),
                                                                 name_of(Feature::hadm)};
// How a load of the feature settings ended.
enum class LoadResult { success, failure };
inline constexpr std::array<std::string_view, 2> load_result_values{"success", "failure"};
// The features sent in chunks.
inline constexpr std::array<std::string_view, 2> chunk_feature_values{name_of(Feature::aoa),
                                                                       name_of(Feature::cl_aoa)};

inline constexpr std::array<std::string_view, 3> connection_attempt_values{"opened", "refused", "failed"};
inline constexpr std::array<std::string_view, 5> front_end_refusal_values{"origin", "host", "not_websocket", "timeout",
                                                                          "no_descriptor"};

static_assert(message_kind_values.size() == static_cast<std::size_t>(MessageKind::other_raw) + 1);
static_assert(message_error_values.size() == static_cast<std::size_t>(MessageError::handling) + 1);
static_assert(load_result_values.size() == static_cast<std::size_t>(LoadResult::failure) + 1);
static_assert(datagram_drop_values.size() == static_cast<std::size_t>(DatagramDrop::send_failed) + 1);
static_assert(connection_attempt_values.size() == static_cast<std::size_t>(ConnectionAttempt::failed) + 1);
static_assert(front_end_refusal_values.size() == static_cast<std::size_t>(FrontEndRefusal::no_descriptor) + 1);

inline constexpr std::array<MetricInfo, 34> metric_table{{
    {Metric::backend_connected, "backend_connected", "webproxy_backend_connected",
     "1 while the back-end connection is open", MetricType::flag},
    {Metric::frontends_connected, "frontends_connected", "webproxy_frontends_connected", "Front ends connected now",
     MetricType::gauge},
    {Metric::frontend_queue_texts, "frontend_queue_texts", "webproxy_frontend_queue_texts",
     "Texts waiting for a front end", MetricType::gauge},
    {Metric::frontend_queue_bytes, "frontend_queue_bytes", "webproxy_frontend_queue_bytes",
     "Bytes of the texts waiting for a front end", MetricType::gauge},
    {Metric::backend_messages, "backend_messages", "webproxy_backend_messages_total",
     "Back-end messages received, by kind", MetricType::counter, "kind", message_kind_values},
    {Metric::texts_delivered, "texts_delivered", "webproxy_texts_delivered_total", "Texts delivered to front ends",
     MetricType::counter},
    {Metric::engine_answers, "engine_answers", "webproxy_engine_answers_total",
     "Engine answers received and put for the front ends", MetricType::counter},
    {Metric::engine_datagrams_dropped, "engine_datagrams_dropped", "webproxy_engine_datagrams_dropped_total",
     "Datagrams from or for the engine that were dropped, by reason", MetricType::counter, "reason",
     datagram_drop_values, Shown::problems, "engine datagrams dropped"},
    {Metric::packets_sent, "packets_sent", "webproxy_packets_sent_total",
     "Analysis packets sent to the engine, by feature", MetricType::counter, "feature", feature_values},
    {Metric::chunks_dropped, "chunks_dropped", "webproxy_chunks_dropped_total",
     "AoA and CL AoA chunks dropped for a wrong sample count", MetricType::counter, "feature", chunk_feature_values,
     Shown::problems, "chunks dropped (wrong sample count)"},
    {Metric::hadm_subset_failures, "hadm_subset_failures", "webproxy_hadm_subset_failures_total",
     "Complete HADM tone tables without 75 usable tones", MetricType::counter, {}, {}, Shown::problems,
     "HADM tables without 75 tones"},
    {Metric::message_errors, "message_errors", "webproxy_message_errors_total",
     "Back-end messages whose handling failed, by kind", MetricType::counter, "kind", message_error_values,
     Shown::problems, "message errors"},
    {Metric::captures_written, "captures_written", "webproxy_captures_written_total", "Capture files written, by feature",
     MetricType::counter, "feature", feature_values, Shown::captures},
    {Metric::capture_failures, "capture_failures", "webproxy_capture_failures_total",
     "Capture files that could not be written, by feature", MetricType::counter, "feature", feature_values,
     Shown::problems, "capture failures"},
    {Metric::raw_handling_seconds, "raw_handling_seconds", "webproxy_raw_handling_seconds",
     "Time to handle one raw result, by feature", MetricType::histogram, "feature", feature_values},
    {Metric::devices_active, "devices_active", "webproxy_devices_active",
     "Devices seen in the last ten minutes (at most 1000 kept)", MetricType::gauge},
    {Metric::configuration_loads, "configuration_loads", "webproxy_configuration_loads_total",
     "Loads of the feature settings from the configuration file, by feature and result", MetricType::counter,
     "feature", feature_values, Shown::elsewhere, {}, "result", load_result_values},
    {Metric::configuration_last_success, "configuration_last_success",
     "webproxy_configuration_last_success_timestamp_seconds",
     "When the feature's settings were last loaded whole, in seconds since the epoch (0: never)", MetricType::gauge,
     "feature", feature_values},
    {Metric::backend_connection_attempts, "backend_connection_attempts", "webproxy_backend_connection_attempts_total",
     "Attempts to open the back-end connection, by result", MetricType::counter, "result", connection_attempt_values},
    {Metric::front_ends_refused, "front_ends_refused", "webproxy_front_ends_refused_total",
     "Front-end connections refused before their opening handshake completed, by reason", MetricType::counter,
     "reason", front_end_refusal_values, Shown::problems, "front ends refused"},
    {Metric::backend_received_bytes, "backend_received_bytes", "webproxy_backend_received_bytes_total",
     "Bytes received from the back end", MetricType::relaxed_counter},
    {Metric::frontend_sent_bytes, "frontend_sent_bytes", "webproxy_frontend_sent_bytes_total",
     "Bytes sent to front ends", MetricType::relaxed_counter},
    {Metric::engine_sent_bytes, "engine_sent_bytes", "webproxy_engine_sent_bytes_total",
     "Bytes of the datagrams sent to the engine", MetricType::relaxed_counter},
    {Metric::engine_received_bytes, "engine_received_bytes", "webproxy_engine_received_bytes_total",
     "Bytes of the datagrams received from the engine", MetricType::relaxed_counter},
    {Metric::engine_listening, "engine_listening", "webproxy_engine_listening",
     "1 while the port of the engine's answers is bound", MetricType::flag},
    {Metric::engine_silent, "engine_silent", "webproxy_engine_silent",
     "1 while packets have gone to the engine for 30 s or more without an answer", MetricType::flag},
    {Metric::engine_last_answer_timestamp, "engine_last_answer_timestamp_seconds",
     "webproxy_engine_last_answer_timestamp_seconds", "Unix time of the engine's last answer (0: none yet)",
     MetricType::gauge},
    {Metric::raw_data_bytes, "raw_data_bytes", "webproxy_raw_data_bytes", "Bytes of the capture files in the capture folder",
     MetricType::gauge, {}, {}, Shown::capture_folder, "bytes in the capture folder"},
    {Metric::raw_data_files, "raw_data_files", "webproxy_raw_data_files", "Capture files in the capture folder",
     MetricType::gauge, {}, {}, Shown::capture_folder, "files in the capture folder"},
    {Metric::raw_data_free_bytes, "raw_data_free_bytes", "webproxy_raw_data_free_bytes",
     "Free bytes of the capture folder's file system", MetricType::gauge, {}, {}, Shown::capture_folder, "free space"},
    {Metric::raw_data_limit_bytes, "raw_data_limit_bytes", "webproxy_raw_data_limit_bytes",
     "The capture folder's limit (--raw_data_limit; 0: none)", MetricType::gauge, {}, {}, Shown::capture_folder,
     "limit (0: none)"},
    {Metric::raw_data_files_removed, "raw_data_files_removed", "webproxy_raw_data_files_removed_total",
     "Capture files removed, oldest first, to keep the capture folder within its limit", MetricType::counter, {}, {},
     Shown::capture_folder, "removed for the limit"},
    {Metric::configuration_loaded, "configuration_loaded", "webproxy_configuration_loaded",
     "1 when the feature's last load of its settings succeeded, 0 when it failed, -1 before any", MetricType::gauge,
     "feature", feature_values},
    {Metric::health, "health_level", "webproxy_health",
     "The proxy's verdict on itself: 0 ok, 1 degraded, 2 failing (the reasons in /status)", MetricType::gauge},
}};

constexpr const MetricInfo& info_of(Metric metric) { return metric_table[static_cast<std::size_t>(metric)]; }

// How many children a metric has: one per label value (per pair of values
// with a second label), one without a label.
constexpr std::size_t children_of(const MetricInfo& info) {
    if (info.label.empty()) return 1;
    return info.values.size() * (info.second_label.empty() ? 1 : info.second_values.size());
}

// The child of a value of the first label and one of the second.
constexpr std::size_t child_index(const MetricInfo& info, std::size_t first, std::size_t second = 0) {
    return info.second_label.empty() ? first : first * info.second_values.size() + second;
}

// The table in its own order: info_of finds each metric at its place.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < metric_table.size(); ++i)
        if (static_cast<std::size_t>(metric_table[i].metric) != i) return false;
    return true;
}
static_assert(table_in_order());

}  // namespace webproxy
