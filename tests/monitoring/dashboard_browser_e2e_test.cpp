// The monitoring dashboard in a real browser: headless Chromium shows the
// page while the bundled simulator drives the proxy. A page opened after a
// minute of traffic must draw that minute at once (the proxy keeps the
// charts' history), hide a series whose legend is clicked, chart the
// traffic, show the same counters as the status document once the traffic
// has ended, and show an AoA packet among the recent traffic. A screenshot
// of the page goes into the build folder (dashboard.png).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tests/support/headless_browser.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_front_end.hpp"

namespace webproxy::tools::test {
namespace {

using namespace webproxy::test;

// What the page shows, read from its DOM: snapshots received, points per
// chart and whether a chart shows a rate above zero, every counter cell and
// figure tile, and the AoA packets in the recent-traffic pane.
constexpr const char* kPageState = R"js(JSON.stringify({
  snapshots: Number(document.body.dataset.snapshots || 0),
  link: document.getElementById("link").textContent,
  health: document.getElementById("health").dataset.state || "",
  reasons: [...document.querySelectorAll("#health-reasons li")].map((li) => li.textContent),
  points: [...document.querySelectorAll(".charts canvas")].map((c) => Number(c.dataset.points)),
  charted: [...document.querySelectorAll(".charts canvas")].map((c) =>
      Chart.getChart(c).data.datasets.some((d) => d.data.some((v) => v > 0))),
  counters: Object.fromEntries([...document.querySelectorAll("[data-counter]")].map(
      (e) => [e.dataset.counter, Number(e.textContent)])),
  figures: Object.fromEntries([...document.querySelectorAll("[data-figure]")].map(
      (e) => [e.dataset.figure, Number(e.textContent.replaceAll(",", ""))])),
  aoa_packets: [...document.querySelectorAll("#traffic .sample[data-feature='aoa'][data-direction='proxy to engine']")]
      .map((e) => e.querySelector("pre").textContent),
}))js";

// Clicks the legend of the messages chart where its first series is named,
// as a person would (the chart takes the click at its next frame).
constexpr const char* kClickFirstLegendItem = R"js((() => {
  const canvas = document.getElementById("chart-messages");
  const chart = Chart.getChart(canvas);
  const box = chart.legend.legendHitBoxes[0];
  const rect = canvas.getBoundingClientRect();
  const at = { clientX: rect.left + box.left + box.width / 2, clientY: rect.top + box.top + box.height / 2,
               bubbles: true };
  canvas.dispatchEvent(new MouseEvent("click", at));
  return chart.data.datasets[0].label;
})())js";
// Which series of the messages chart are shown.
constexpr const char* kMessageSeriesShown = R"js(JSON.stringify((() => {
  const chart = Chart.getChart(document.getElementById("chart-messages"));
  return chart.data.datasets.map((d, i) => chart.isDatasetVisible(i));
})()))js";

std::optional<Value> page_state(HeadlessBrowser& browser) {
    auto text = browser.evaluate(kPageState);
    if (!text || !text->is_string()) return std::nullopt;
    return parse_json(text->as_string());
}

// The status document's value at a dotted path ("packets_sent.aoa").
std::int64_t status_figure(const Value& status, const std::string& path) {
    const Value* value = &status;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t dot = std::min(path.find('.', start), path.size());
        value = value->is_object() ? value->as_object().find(path.substr(start, dot - start)) : nullptr;
        if (!value) return -1;
        start = dot + 1;
    }
    return value->is_bool() ? value->as_bool() : value->as_int64();
}

// Every counter and tile of the page against the status document; the
// tiles' sum of packets against the three features.
std::string differences(const Value& page, const Value& status) {
    std::string found;
    for (const auto& group : {"counters", "figures"}) {
        for (const auto& [path, shown] : page[group].as_object()) {
            const std::int64_t expected =
                path == "packets_sent_total"
                    ? status_figure(status, "packets_sent.aoa") + status_figure(status, "packets_sent.cl_aoa") +
                          status_figure(status, "packets_sent.hadm")
                    : status_figure(status, path);
            if (shown.as_int64() != expected)
                found += path + ": page " + std::to_string(shown.as_int64()) + ", status " + std::to_string(expected) + "; ";
        }
    }
    return found;
}

// The page and the proxy are asked a few times a second, not more.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return poll_until(condition, timeout, 250ms);
}

TEST(DashboardInBrowser, ChartsCountersAndRecentTrafficFollowTheProxy) {
    TempDir dir;
    const ProxyPorts ports = ProxyPorts::pick();
    const unsigned short monitor_port = free_tcp_port();
    const auto config = dir / "webproxy.json";
    auto engine = start_tool("engine_standin", {"--port", std::to_string(ports.raw_calc_port_out), "--answer-port",
                                                std::to_string(ports.raw_calc_port_in)});
    ASSERT_TRUE(engine->wait_for_line("listening on")) << engine->transcript();
    // Traffic at a modest rate until the page has charted it, however long the browser takes to start.
    auto simulator = start_tool("backend_simulator", {"--port", std::to_string(ports.webproxy_port_bk), "--rate", "20",
                                                      "--duration", "0", "--devices", "3", "--write-config",
                                                      config.string(), "--save-raw", "no"});
    ASSERT_TRUE(simulator->wait_for_line("listening on")) << simulator->transcript();
    auto arguments = proxy_arguments(ports, config, dir / "lock");
    arguments.insert(arguments.end(), {"--monitor_port", std::to_string(monitor_port)});
    ProxyProcess proxy(arguments);
    ASSERT_TRUE(http_get_when_up(monitor_port, "/status", 20s)) << proxy.transcript();
    TestFrontEnd front_end(ports.webproxy_port_frnt, 20s);

    // A minute of traffic before the page opens: it draws that minute at
    // once, before it has had time to take more than a few snapshots.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto history = http_get(monitor_port, "/history");
            return history && parse_json(history->body)["times"].as_array().size() >= 60;
        },
        120s))
        << proxy.transcript();
    HeadlessBrowser browser("http://127.0.0.1:" + std::to_string(monitor_port) + "/", dir.path());
    std::optional<Value> state;
    ASSERT_TRUE(wait_until([&] { return (state = page_state(browser)) && (*state)["snapshots"].as_int64() >= 1; }, 30s));
    EXPECT_EQ((*state)["link"].as_string(), "live");
    EXPECT_LE((*state)["snapshots"].as_int64(), 5);
    for (const Value& points : (*state)["points"].as_array()) EXPECT_GE(points.as_int64(), 50) << to_packet_text(*state);

    const auto clicked = browser.evaluate(kClickFirstLegendItem);
    ASSERT_TRUE(clicked && clicked->is_string());
    EXPECT_EQ(clicked->as_string(), "relayed");
    std::string shown;
    EXPECT_TRUE(wait_until(
        [&] {
            const auto series = browser.evaluate(kMessageSeriesShown);
            shown = series && series->is_string() ? series->as_string() : "";
            return shown.starts_with("[false,true");
        },
        10s))
        << "a click on a series' legend hides it, and it alone: " << shown;

    // The verdict in the header: all is well, then the engine stops
    // answering (its process stopped while packets go on), then it answers
    // again (the packets waiting for it).
    const auto health_is = [&](const char* wanted) {
        return wait_until([&] { return (state = page_state(browser)) && (*state)["health"].as_string() == wanted; },
                          60s);
    };
    ASSERT_TRUE(health_is("ok")) << (state ? to_packet_text(*state) : "no page state");
    engine->send_signal(SIGSTOP);
    const bool silent = health_is("degraded");
    engine->send_signal(SIGCONT);
    ASSERT_TRUE(silent) << (state ? to_packet_text(*state) : "no page state") << proxy.transcript();
    const auto& reasons = (*state)["reasons"].as_array();
    ASSERT_EQ(reasons.size(), 1u) << to_packet_text(*state);
    EXPECT_TRUE(reasons.front().as_string().starts_with("engine silent")) << to_packet_text(*state);
    EXPECT_TRUE(health_is("ok")) << (state ? to_packet_text(*state) : "no page state");
    // Standard error told the silence once, and its end once.
    ASSERT_TRUE(proxy.wait_for_line("- WebSocket Proxy Engine Answers : answers again after ", 10s, Stream::err))
        << proxy.transcript();
    EXPECT_EQ(proxy.count_lines("- WebSocket Proxy Engine Silent : no answer for 30 s", Stream::err), 1u)
        << proxy.transcript();
    EXPECT_EQ(proxy.count_lines("- WebSocket Proxy Engine Answers : ", Stream::err), 1u) << proxy.transcript();

    const bool charted = wait_until(
        [&] {
            state = page_state(browser);
            if (!state) return false;
            const auto& points = (*state)["points"].as_array();
            const auto& nonzero = (*state)["charted"].as_array();
            return std::all_of(points.begin(), points.end(), [](const Value& n) { return n.as_int64() >= 5; }) &&
                   std::all_of(nonzero.begin(), nonzero.end(), [](const Value& on) { return on.as_bool(); }) &&
                   !(*state)["aoa_packets"].as_array().empty();
        },
        60s);
    ASSERT_TRUE(charted) << (state ? to_packet_text(*state) : "no page state") << "\n" << proxy.transcript();
    const std::string& packet = (*state)["aoa_packets"].as_array().front().as_string();
    EXPECT_NE(packet.find("\n  \"feature\": \"aoa\""), std::string::npos) << "pretty-printed: " << packet;
    EXPECT_NE(packet.find("\"acc_data\""), std::string::npos);

    const std::string png = browser.screenshot();
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(std::filesystem::path(WEBPROXY_TOOLS_DIR).parent_path() / "dashboard.png", std::ios::binary) << png;

    // Once the traffic has ended, the page settles on the status document's figures.
    simulator->send_signal(SIGINT);
    ASSERT_TRUE(simulator->wait_exit(30s)) << simulator->transcript();
    std::string last_difference;
    const bool settled = wait_until(
        [&] {
            const auto status = http_get(monitor_port, "/status");
            state = page_state(browser);
            if (!status || !state) return false;
            last_difference = differences(*state, parse_json(status->body));
            return last_difference.empty();
        },
        30s);
    EXPECT_TRUE(settled) << last_difference;
    EXPECT_GT(status_figure(parse_json(http_get(monitor_port, "/status")->body), "packets_sent.aoa"), 0);
}

}  // namespace
}  // namespace webproxy::tools::test
