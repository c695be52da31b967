/*
 * Builds a Grafana dashboard as JSON from the metric table: each metric becomes one panel, whose
 * query, legend and unit follow from its type, label and name. The panels share two dashboard
 * variables, datasource and instance, which variables() defines and the queries and data sources
 * refer to by name, so renaming one there means changing those references as well. The table is
 * the only input, so the same table gives the same document.
 */
#include "monitoring/grafana_dashboard.hpp"

#include <string>
#include <string_view>

#include "monitoring/metric_table.hpp"

namespace webproxy {

namespace {

// A regular expression match, since the variable allows several choices at once and Grafana joins
// them as alternatives.
constexpr std::string_view instances = "{instance=~\"$instance\"}";

Value datasource() {
    Object source;
    source.set("type", Value("prometheus"));
    source.set("uid", Value("${datasource}"));
    return source;
}

bool ends_with(std::string_view name, std::string_view end) { return name.ends_with(end); }

// What a panel draws of a metric: a counter's rate per second, a histogram's
// 99th percentile, a gauge as it is; each proxy, and each label value, a series.
std::string expression(const MetricInfo& info) {
    // A counter c_total with the label kind, for example, gives sum by (instance, kind)
    // (rate(c_total{instance=~"$instance"}[$__rate_interval])).
    const std::string name(info.name);
    std::string by = "instance";
    if (!info.label.empty()) by += ", " + std::string(info.label);
    switch (info.type) {
    case MetricType::histogram:
        // The sum has to keep le, because histogram_quantile works from the bucket bounds in that
        // label.
        return "histogram_quantile(0.99, sum by (" + by + ", le) (rate(" + name + "_bucket" + std::string(instances) +
               "[$__rate_interval])))";
    case MetricType::gauge:
    case MetricType::flag:
        return name + std::string(instances);
    default:
        return "sum by (" + by + ") (rate(" + name + std::string(instances) + "[$__rate_interval]))";
    }
}

std::string unit(const MetricInfo& info) {
    if (info.type == MetricType::histogram) return "s";
    // Tested before the general gauge case, which would otherwise show a timestamp as a plain
    // short number.
    if (ends_with(info.name, "_timestamp_seconds")) return "dateTimeAsIso";
    if (info.type == MetricType::gauge || info.type == MetricType::flag)
        return ends_with(info.name, "_bytes") ? "bytes" : "short";
    // Counters are drawn as rates, so a byte total is in bytes per second and the rest in
    // operations per second.
    return ends_with(info.name, "_bytes_total") ? "Bps" : "ops";
}

Value panel(const MetricInfo& info, int id) {
    Object target;
    target.set("expr", Value(expression(info)));
    target.set("legendFormat", Value(info.label.empty() ? std::string("{{instance}}")
                                                        : "{{instance}} {{" + std::string(info.label) + "}}"));
    target.set("refId", Value("A"));
    target.set("datasource", datasource());
    Array targets;
    targets.emplace_back(std::move(target));

    Object defaults;
    defaults.set("unit", Value(unit(info)));
    Object field_config;
    field_config.set("defaults", Value(std::move(defaults)));
    field_config.set("overrides", Value(Array{}));

    constexpr int width = 12;
    constexpr int height = 8;
    Object position;
    // Two panels to a row on Grafana's grid of 24 columns: ids 1, 2 and 3 land at (0, 0), (12, 0)
    // and (0, 8). This relies on ids starting at 1.
    position.set("x", Value((id - 1) % 2 * width));
    position.set("y", Value((id - 1) / 2 * height));
    position.set("w", Value(width));
    position.set("h", Value(height));

    Object object;
    object.set("id", Value(id));
    object.set("type", Value("timeseries"));
    object.set("title", Value(info.name));
    object.set("description", Value(info.help));
    object.set("datasource", datasource());
    object.set("gridPos", Value(std::move(position)));
    object.set("fieldConfig", Value(std::move(field_config)));
    object.set("targets", Value(std::move(targets)));
    return object;
}

Value variables() {
    Object source;
    source.set("name", Value("datasource"));
    source.set("label", Value("Prometheus"));
    source.set("type", Value("datasource"));
    source.set("query", Value("prometheus"));
    Object instance;
    instance.set("name", Value("instance"));
    instance.set("label", Value("proxy"));
    instance.set("type", Value("query"));
    instance.set("datasource", datasource());
    instance.set("query", Value("label_values(webproxy_build_info, instance)"));
    // To Grafana, 2 means that the list of proxies is queried again when the time range changes,
    // not only on load.
    instance.set("refresh", Value(2));
    instance.set("multi", Value(true));
    instance.set("includeAll", Value(true));
    Array list;
    list.emplace_back(std::move(source));
    list.emplace_back(std::move(instance));
    Object templating;
    templating.set("list", Value(std::move(list)));
    return templating;
}

}  // namespace

Value grafana_dashboard() {
    Array panels;
    int id = 0;
    // Ids follow the table's order, so a metric inserted in the middle renumbers and moves the
    // panels after it.
    for (const MetricInfo& info : metric_table) panels.push_back(panel(info, ++id));
    Object time;
    time.set("from", Value("now-1h"));
    time.set("to", Value("now"));
    Object dashboard;
    dashboard.set("title", Value("webproxy"));
    dashboard.set("uid", Value("webproxy"));
    dashboard.set("description", Value("Every metric of the proxies chosen, one panel each"));
    dashboard.set("schemaVersion", Value(36));
    dashboard.set("version", Value(1));
    dashboard.set("editable", Value(true));
    dashboard.set("refresh", Value("30s"));
    dashboard.set("time", Value(std::move(time)));
    dashboard.set("templating", variables());
    dashboard.set("panels", Value(std::move(panels)));
    return dashboard;
}

}  // namespace webproxy
