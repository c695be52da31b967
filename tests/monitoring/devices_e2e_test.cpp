// The devices on the monitoring port, with the bundled simulator driving the
// proxy: one row per simulated device with its features and figures, the
// latest measurements of a device as JSON, 404 for an identifier that is not
// kept, and both pages in headless Chromium: charts drawn, no error, and an
// identifier holding markup shown as text. Screenshots of both pages go into
// the build folder (devices_dashboard.png, device.png).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

namespace webproxy::test {
namespace {

constexpr const char* kMarkup = "<script>document.title='owned'</script><img src=x onerror=\"document.title='owned'\">";

// Engine stand-in, simulator (until stopped) and the proxy with its monitoring port.
class DevicesRun {
public:
    // scene: a scene file's text, or empty for the simulator's three default devices.
    explicit DevicesRun(const std::string& scene = "") {
        std::vector<std::string> scene_arguments = {"--devices", "3"};
        if (!scene.empty()) {
            std::ofstream(dir_ / "scene.json") << scene;
            scene_arguments = {"--scene", (dir_ / "scene.json").string()};
        }
        engine_ = start_tool("engine_standin", {"--port", std::to_string(ports_.raw_calc_port_out), "--answer-port",
                                          std::to_string(ports_.raw_calc_port_in)});
        EXPECT_TRUE(engine_->wait_for_line("listening on")) << engine_->transcript();
        std::vector<std::string> simulator = {"--port", std::to_string(ports_.webproxy_port_bk), "--rate", "30",
                                              "--duration", "0", "--write-config", (dir_ / "webproxy.json").string(),
                                              "--save-raw", "no"};
        simulator.insert(simulator.end(), scene_arguments.begin(), scene_arguments.end());
        simulator_ = start_tool("backend_simulator", simulator);
        EXPECT_TRUE(simulator_->wait_for_line("listening on")) << simulator_->transcript();
        auto arguments = proxy_arguments(ports_, dir_ / "webproxy.json", dir_ / "lock");
        arguments.insert(arguments.end(), {"--monitor_port", std::to_string(monitor_port)});
        proxy_.emplace(arguments);
        EXPECT_TRUE(http_get_when_up(monitor_port, "/status", 20s)) << proxy_->transcript();
    }

    // Every device's row.
    Value devices() const {
        const auto reply = http_get(monitor_port, "/devices.json");
        return reply && reply->status == 200 ? parse_json(reply->body) : Value();
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(monitor_port) + target; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string transcript() const { return proxy_->transcript(); }

    const unsigned short monitor_port = free_tcp_port();

private:
    TempDir dir_;
    ProxyPorts ports_ = ProxyPorts::pick();
    std::unique_ptr<ProxyProcess> engine_;
    std::unique_ptr<ProxyProcess> simulator_;
    std::optional<ProxyProcess> proxy_;
};

bool every_row(const Value& devices, std::size_t rows, const std::function<bool(const Value&)>& holds) {
    if (!devices.is_object() || devices["list"].as_array().size() != rows) return false;
    const Array& list = devices["list"].as_array();
    return std::all_of(list.begin(), list.end(), holds);
}

TEST(DevicesThroughTheProxy, ThreeSimulatedDevicesAreThreeRows) {
    DevicesRun run;
    // The simulator's default devices: 01:AB:23:CD:45:EF at 2.5 m, 02:...:F0 at 5 m, 03:...:F1 at 7.5 m,
    // each swinging by 0.5 m.
    const std::map<std::string, double> truth = {
        {"01:AB:23:CD:45:EF", 2.5}, {"02:AB:23:CD:45:F0", 5.0}, {"03:AB:23:CD:45:F1", 7.5}};
    Value devices;
    const bool settled = poll_until(
        [&] {
            devices = run.devices();
            return every_row(devices, 3, [](const Value& row) {
                const Value& m = row["measurements"];
                return row["features"].as_array().size() == 3 && m.as_object().contains("hadm") &&
                       m["aoa"].as_int64() >= 2 && m["cl_aoa"].as_int64() >= 2 && m["hadm"].as_int64() >= 2;
            });
        },
        60s);
    ASSERT_TRUE(settled) << (devices.is_null() ? "no status" : to_packet_text(devices)) << run.transcript();
    EXPECT_EQ(devices["active"], Value(3));
    for (const Value& row : devices["list"].as_array()) {
        const std::string& identifier = row["identifier"].as_string();
        SCOPED_TRACE(identifier);
        ASSERT_TRUE(truth.contains(identifier));
        EXPECT_EQ(row["features"], Value(Array{Value("aoa"), Value("cl_aoa"), Value("hadm")}));
        // Ranging from round-trip ticks of 3.125 m each, dithered: within a metre of the truth.
        EXPECT_NEAR(row["hadm_rtt_mean_raw"].as_double(), truth.at(identifier), 0.5 + 1.0);
        for (const char* feature : {"aoa", "cl_aoa", "hadm"}) EXPECT_GT(row["rates"][feature].as_double(), 0) << feature;
        EXPECT_LT(row["hadm_rssi"].as_double(), 0);
        EXPECT_LT(row["aoa_rssi"].as_double(), 0);
        EXPECT_EQ(row["chunks_dropped"]["aoa"], Value(0));
        EXPECT_LT(row["age_s"].as_double(), 30);
        const Array& history = row["rtt_history"].as_array();
        EXPECT_TRUE(std::any_of(history.begin(), history.end(), [](const Value& v) { return !v.is_null(); }));
    }

    // One device's measurements: 624 AoA samples, the HADM tone phases
    // falling with frequency as far as the device is away.
    const auto reply = http_get(run.monitor_port, "/device.json?identifier=" + percent_encoded("02:AB:23:CD:45:F0"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
    EXPECT_TRUE(reply->content_type.starts_with("application/json"));
    const Value device = parse_json(reply->body);
    EXPECT_EQ(device["aoa"]["index"].as_array().size(), 624u);
    EXPECT_EQ(device["hadm"]["freq"].as_array().size(), 75u);
    EXPECT_NEAR(device["hadm"]["path_series"].as_array().at(0)["slope_distance"].as_double(), 5.0, 0.5 + 0.3);

    // Identifiers that are not kept, or not well-formed, or none at all.
    for (const std::string target : {"/device.json?identifier=nobody", "/device.json?identifier=%zz", "/device.json",
                                     "/device?identifier=nobody", "/device?identifier=%"}) {
        const auto missing = http_get(run.monitor_port, target);
        ASSERT_TRUE(missing) << target;
        EXPECT_EQ(missing->status, 404u) << target;
        // The page says what is missing and leads back; the numbers say no more than that.
        if (target.starts_with("/device?")) {
            EXPECT_TRUE(missing->content_type.starts_with("text/html")) << target;
            EXPECT_NE(missing->body.find("<a href=\"/\">"), std::string::npos) << target;
        } else {
            EXPECT_TRUE(missing->content_type.starts_with("text/plain")) << target;
            EXPECT_LT(missing->body.size(), 100u) << target;
        }
    }
    // The monitoring port's rules hold for the new paths too.
    const std::string known = "?identifier=" + percent_encoded("01:AB:23:CD:45:EF");
    for (const std::string path : {"/device", "/device.json"}) {
        EXPECT_EQ(http_get(run.monitor_port, path + known)->status, 200u) << path;
        EXPECT_EQ(http_get(run.monitor_port, path + known, {{"Origin", "http://evil.example"}})->status, 403u) << path;
        EXPECT_EQ(http_get(run.monitor_port, path + known, {{"Host", "evil.example"}})->status, 403u) << path;
    }
    const auto metrics = http_get(run.monitor_port, "/metrics");
    EXPECT_EQ(metric_value(metrics->body, "webproxy_devices_active"), 3.0);
}

// What a page shows, from its DOM: whether each canvas holds data (a
// chart's points, a sparkline's) and a drawn pixel, the devices table's
// rows, and the title.
constexpr const char* kPageState = R"js(JSON.stringify({
  title: document.title,
  loaded: Number(document.body.dataset.loaded || 0),
  canvases: [...document.querySelectorAll("canvas")].map((c) => {
    const chart = Chart.getChart(c);
    const points = chart ? chart.data.datasets.reduce((n, d) => n + d.data.length, 0) : Number(c.dataset.points || 0);
    if (!points || !c.width || !c.height) return false;
    const pixels = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    for (let k = 3; k < pixels.length; k += 4) if (pixels[k]) return true;
    return false;
  }),
  sections: [...document.querySelectorAll(".device-section")].map((s) => s.dataset.empty),
  rows: [...document.querySelectorAll("#devices-table tbody tr")].map((tr) => tr.dataset.identifier),
  links: [...document.querySelectorAll("#devices-table tbody a")].map((a) => a.textContent),
  shown_identifier: document.getElementById("identifier")?.textContent ?? null,
  injected: document.querySelectorAll("img[src='x'], #devices-table script, #identifier *").length,
}))js";

std::optional<Value> page_state(HeadlessBrowser& browser) {
    auto text = browser.evaluate(kPageState);
    if (!text || !text->is_string()) return std::nullopt;
    return parse_json(text->as_string());
}

bool all_true(const Value& array) {
    const Array& a = array.as_array();
    return !a.empty() && std::all_of(a.begin(), a.end(), [](const Value& v) { return v.as_bool(); });
}

void save_screenshot(HeadlessBrowser& browser, const char* name) {
    const std::string png = browser.screenshot();
    EXPECT_GT(png.size(), 1000u);
    std::ofstream(std::filesystem::path(WEBPROXY_TOOLS_DIR).parent_path() / name, std::ios::binary) << png;
}

TEST(DevicesInBrowser, BothPagesDrawAndShowIdentifiersAsText) {
    const std::string scene = R"({"devices": [
        {"identifier": "01:AB:23:CD:45:EF", "distance_m": 2.5},
        {"identifier": "02:AB:23:CD:45:F0", "distance_m": 5.0},
        {"identifier": )" + to_packet_text(Value(kMarkup)) + R"(, "distance_m": 7.5}]})";
    DevicesRun run(scene);
    ASSERT_TRUE(poll_until([&] { return every_row(run.devices(), 3, [](const Value& row) {
        return !row["hadm_rtt_mean_raw"].is_null() && row["measurements"]["aoa"].as_int64() > 0; }); }, 60s))
        << run.transcript();

    HeadlessBrowser browser(run.url("/"), run.dir());
    std::optional<Value> state;
    // The dashboard: three rows, every sparkline drawn, the markup shown as text.
    const bool listed = poll_until(
        [&] {
            state = page_state(browser);
            return state && (*state)["rows"].as_array().size() == 3 && all_true((*state)["canvases"]);
        },
        60s);
    ASSERT_TRUE(listed) << (state ? to_packet_text(*state) : "no page state");
    const Array& links = (*state)["links"].as_array();
    EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](const Value& l) { return l.as_string() == kMarkup; }))
        << to_packet_text(*state);
    EXPECT_EQ((*state)["injected"], Value(0));
    EXPECT_NE((*state)["title"].as_string(), "owned");
    save_screenshot(browser, "devices_dashboard.png");

    // A device's page: every section and chart drawn.
    browser.open(run.url("/device?identifier=" + percent_encoded("02:AB:23:CD:45:F0")));
    const bool drawn = poll_until(
        [&] {
            state = page_state(browser);
            return state && (*state)["loaded"].as_int64() >= 1 && all_true((*state)["canvases"]) &&
                   (*state)["canvases"].as_array().size() == 9;
        },
        30s);
    EXPECT_TRUE(drawn) << (state ? to_packet_text(*state) : "no page state");
    save_screenshot(browser, "device.png");

    // The page of the device whose identifier is markup: shown as text, nothing run.
    browser.open(run.url("/device?identifier=" + percent_encoded(kMarkup)));
    const bool shown = poll_until(
        [&] {
            state = page_state(browser);
            return state && (*state)["loaded"].as_int64() >= 1;
        },
        30s);
    ASSERT_TRUE(shown) << (state ? to_packet_text(*state) : "no page state");
    EXPECT_EQ((*state)["shown_identifier"], Value(kMarkup));
    EXPECT_EQ((*state)["injected"], Value(0));
    EXPECT_EQ((*state)["title"], Value(std::string("webproxy device ") + kMarkup));
    const auto errors = browser.console_errors();
    EXPECT_TRUE(errors.empty()) << errors.front();

    // A device that is not kept: the page says so and leads back to the dashboard.
    browser.open(run.url("/device?identifier=nobody"));
    std::optional<Value> way_back;
    EXPECT_TRUE(poll_until(
        [&] {
            way_back = browser.evaluate(R"js(document.querySelector("a[href='/']")?.textContent ?? "")js");
            return way_back && way_back->is_string() && !way_back->as_string().empty();
        },
        30s, 250ms));
    ASSERT_TRUE(way_back && way_back->is_string());
    EXPECT_NE(way_back->as_string().find("dashboard"), std::string::npos) << way_back->as_string();
}

}  // namespace
}  // namespace webproxy::test
