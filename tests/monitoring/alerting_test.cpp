// What ships for Prometheus and Grafana (packaging/prometheus/) follows the
// metric table: the Grafana dashboard is the one the table makes, and the
// alert rules name only metrics that the proxy exposes. (promtool checks
// the rules themselves: see tests/CMakeLists.txt.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "formats/json_writer.hpp"
#include "monitoring/grafana_dashboard.hpp"
#include "monitoring/metric_table.hpp"
#include "tests/support/file_text.hpp"

namespace webproxy::test {
namespace {

const std::filesystem::path shipped = std::filesystem::path(WEBPROXY_SOURCE_DIR) / "packaging" / "prometheus";

TEST(Alerting, TheShippedGrafanaDashboardIsTheOneTheMetricTableMakes) {
    const std::string made = to_packet_text(grafana_dashboard()) + "\n";
    if (read_file(shipped / "webproxy.grafana.json") == made) return;
    const auto fresh = std::filesystem::path(WEBPROXY_TOOLS_DIR).parent_path() / "webproxy.grafana.json";
    std::ofstream(fresh, std::ios::binary) << made;
    ADD_FAILURE() << "packaging/prometheus/webproxy.grafana.json is not what the metric table makes: copy " << fresh
                  << " over it";
}

TEST(Alerting, TheRulesNameOnlyMetricsTheProxyExposes) {
    std::set<std::string> exposed{"webproxy_build_info"};
    for (const MetricInfo& info : metric_table) {
        exposed.emplace(info.name);
        if (info.type == MetricType::histogram)
            for (const char* part : {"_bucket", "_sum", "_count"}) exposed.insert(std::string(info.name) + part);
    }
    const std::string rules = read_file(shipped / "webproxy.rules.yml");
    ASSERT_FALSE(rules.empty());
    const std::regex metric_name("webproxy_[a-z_]+");
    for (auto at = std::sregex_iterator(rules.begin(), rules.end(), metric_name); at != std::sregex_iterator(); ++at)
        EXPECT_TRUE(exposed.count(at->str())) << at->str() << " is no metric of the proxy";
}

}  // namespace
}  // namespace webproxy::test
