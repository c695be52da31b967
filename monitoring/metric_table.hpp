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

#include "processing/events.hpp"
#include "processing/feature.hpp"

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
};

enum class MetricType {
    counter,
    gauge,
    flag,       // a gauge of 0 or 1; true or false in the status document
    histogram,  // in the exposition only
};

// Where the dashboard shows a metric besides its tiles and charts.
enum class Shown { elsewhere, problems, captures };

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
};

// The label values of each labelled metric, in the order of their enum.
inline constexpr std::array<std::string_view, 6> message_kind_values{"relayed",    "enable_ack", "aoa_raw",
                                                                      "cl_aoa_raw", "hadm_raw",   "other_raw"};
inline constexpr std::array<std::string_view, 2> message_error_values{"parse", "handling"};
inline constexpr std::array<std::string_view, 2> datagram_drop_values{"not_utf8", "send_failed"};
inline constexpr std::array<std::string_view, 3> feature_values{name_of(Feature::aoa), name_of(Feature::cl_aoa),
                                                                 name_of(Feature::hadm)};
// The features sent in chunks.
inline constexpr std::array<std::string_view, 2> chunk_feature_values{name_of(Feature::aoa),
                                                                       name_of(Feature::cl_aoa)};

static_assert(message_kind_values.size() == static_cast<std::size_t>(MessageKind::other_raw) + 1);
static_assert(message_error_values.size() == static_cast<std::size_t>(MessageError::handling) + 1);
static_assert(datagram_drop_values.size() == static_cast<std::size_t>(DatagramDrop::send_failed) + 1);

inline constexpr std::array<MetricInfo, 16> metric_table{{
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
}};

constexpr const MetricInfo& info_of(Metric metric) { return metric_table[static_cast<std::size_t>(metric)]; }

// The table in its own order: info_of finds each metric at its place.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < metric_table.size(); ++i)
        if (static_cast<std::size_t>(metric_table[i].metric) != i) return false;
    return true;
}
static_assert(table_in_order());

}  // namespace webproxy
