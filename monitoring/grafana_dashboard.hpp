#pragma once
// A Grafana dashboard of every metric of the table, for installations that
// watch several proxies (one per back end) from one Prometheus: one panel per
// metric, every proxy a series, chosen by the dashboard's "instance"
// variable. Shipped as packaging/prometheus/webproxy.grafana.json, which a
// test holds equal to this.

#include "formats/json_value.hpp"

namespace webproxy {

Value grafana_dashboard();

}  // namespace webproxy
