#pragma once
// The status document (GET /status, and each snapshot pushed to the
// dashboard) and the list of metrics that the dashboard lays itself out by.

#include <string>
#include <vector>

#include "formats/json_value.hpp"
#include "monitoring/metrics.hpp"
#include "monitoring/traffic_sampler.hpp"

namespace webproxy {

// The figures of metrics, with the members of command_line (an object of
// what the proxy was started with) added.
Value status_document(Metrics& metrics, const Value& command_line);

// A status document with the given traffic samples, as pushed to live
// connections. Each sample's text is cut so that it takes at most
// TrafficSampler::max_sample_bytes in the document, escapes included.
std::string snapshot_text(Value status, const std::vector<TrafficSample>& samples);

// The metric table as the dashboard reads it: one object per metric with
// key, name, help, type, label, values, second_label, second_values, shown
// and caption.
Value metric_list();

}  // namespace webproxy
