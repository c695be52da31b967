// The monitoring port through the running proxy: its figures after known
// traffic, who may read them, nothing listening when it is off, and what no
// client can do to it: hold every place, make it spin out of descriptors, or
// make a live connection cost more than one shared snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/plain_connection.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/running_proxy.hpp"

namespace webproxy::test {
namespace {

// AoA with 624-sample measurements, HADM with one antenna path.
std::string configuration() {
    AoaConfig aoa;
    aoa.algo = "\"esprit\"";
    aoa.sampling = "33";
    return configuration_text({aoa.section("aoa"), hadm_section()});
}

std::vector<std::string> monitor_arguments(unsigned short port) { return {"--monitor_port", std::to_string(port)}; }

Value status_of(unsigned short port) {
    const auto reply = http_get(port, "/status");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? parse_json(reply->body) : Value();
}

std::int64_t figure(const Value& status, const std::string& key, const std::string& label = "") {
    const Value& value = label.empty() ? status[key] : status[key][label];
    return value.is_null() ? -1 : value.as_int64();
}

// Polls the status document until check holds (counters of texts written
// to a socket may follow the peer's read by a moment).
bool wait_for_status(unsigned short port, const std::function<bool(const Value&)>& check,
                     std::chrono::milliseconds timeout = 5s) {
    return poll_until([&] { return check(status_of(port)); }, timeout, 20ms);
}


TEST(MonitorPort, FiguresHoldExactlyTheTrafficThatPassed) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options{configuration()};
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy proxy(options);
    TestFrontEnd front_end = proxy.connect_front_end();
    ASSERT_TRUE(proxy.wait_for_engine_link(front_end));
    ASSERT_TRUE(http_get_when_up(monitor_port, "/status").has_value());
    // The probes of the engine link count as answers: the figures below are taken from here.
    const Value before = status_of(monitor_port);
    const std::int64_t answers_before = figure(before, "engine_answers");
    const std::int64_t answer_bytes_before = figure(before, "engine_received_bytes");
    ASSERT_TRUE(wait_for_status(monitor_port, [&](const Value& s) {
        return figure(s, "texts_delivered") == answers_before;
    }));

    proxy.back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
    proxy.back_end.send(enable_ack("RTLS_CMD_HADM_ENABLE"));
    for (const char* text : {"text one", "text two", "text three"}) proxy.back_end.send(text);
    for (int measurement = 0; measurement < 2; ++measurement)
        for (int k : shuffled_chunk_order()) proxy.back_end.send(chunk_text(chunk_of(kAoa, k)));
    Chunk wrong_count = chunk_of(kAoa, 0);
    wrong_count.samples_length = "100";
    proxy.back_end.send(chunk_text(wrong_count));
    proxy.back_end.send("{\"command\": \"RTLS_CMD_AOA_RESULT_RAW\", ");  // not JSON
    proxy.back_end.send(R"({"identifier": "x", "message": {"command": "RTLS_CMD_AOA_RESULT_RAW"}})");  // no payload
    for (const std::string& text : procedure_texts(3)) proxy.back_end.send(text);  // too few tones
    for (const char* answer : {"answer 1", "answer 2", "answer 3", "answer 4"}) proxy.send_from_engine(answer);
    proxy.send_from_engine("\xff\xfe not UTF-8");

    const auto delivered = front_end.receive_n(9);  // 2 acknowledgements, 3 texts, 4 answers
    EXPECT_EQ(delivered.size(), 9u);
    std::size_t packet_bytes = 0;
    for (int packet = 0; packet < 2; ++packet) {
        const auto text = proxy.engine.receive();
        ASSERT_TRUE(text.has_value());
        packet_bytes += text->size();
    }
    ASSERT_TRUE(proxy.proxy->wait_for_line("Couldn't get subset")) << proxy.proxy->transcript();
    ASSERT_TRUE(proxy.proxy->wait_for_line("not valid UTF-8"));

    // Counting follows the console line and the peer's read by a moment.
    ASSERT_TRUE(wait_for_status(monitor_port, [&](const Value& s) {
        return figure(s, "texts_delivered") == answers_before + 9 && figure(s, "hadm_subset_failures") == 1 &&
               figure(s, "engine_datagrams_dropped", "not_utf8") == 1 && figure(s, "packets_sent", "aoa") == 2;
    })) << to_packet_text(status_of(monitor_port));
    const Value status = status_of(monitor_port);
    SCOPED_TRACE(to_packet_text(status));
    const std::pair<std::string, std::int64_t> messages[] = {{"relayed", 3}, {"enable_ack", 2}, {"aoa_raw", 43},
                                                             {"cl_aoa_raw", 0}, {"hadm_raw", 2},  {"other_raw", 0}};
    for (const auto& [kind, count] : messages) EXPECT_EQ(figure(status, "backend_messages", kind), count) << kind;
    EXPECT_EQ(figure(status, "packets_sent", "aoa"), 2);
    EXPECT_EQ(figure(status, "packets_sent", "hadm"), 0);
    EXPECT_EQ(figure(status, "chunks_dropped", "aoa"), 1);
    EXPECT_EQ(figure(status, "hadm_subset_failures"), 1);
    EXPECT_EQ(figure(status, "message_errors", "parse"), 1);
    EXPECT_EQ(figure(status, "message_errors", "handling"), 1);
    EXPECT_EQ(figure(status, "engine_answers"), answers_before + 4);
    EXPECT_EQ(figure(status, "engine_datagrams_dropped", "not_utf8"), 1);
    EXPECT_EQ(figure(status, "frontends_connected"), 1);
    EXPECT_EQ(figure(status, "frontend_queue_texts"), 0);
    EXPECT_TRUE(status["backend_connected"].as_bool());
    EXPECT_EQ(status["ports"]["webproxy_port_frnt"].as_int64(), proxy.ports.webproxy_port_frnt);
    EXPECT_EQ(status["back_end"].as_string(), "ws://127.0.0.1:" + std::to_string(proxy.ports.webproxy_port_bk) + "/");
    EXPECT_EQ(status["settings"]["aoa"]["algorithm"].as_string(), "esprit");
    EXPECT_EQ(status["settings"]["aoa"]["antenna"].as_int64(), 2);
    EXPECT_EQ(status["settings"]["hadm"]["tone_antenna_config_id"].as_int64(), 0);
    EXPECT_TRUE(status["settings"]["cl_aoa"].is_null());
    EXPECT_EQ(status["configuration"]["aoa"]["last_load"].as_string(), "success");
    EXPECT_TRUE(status["configuration"]["aoa"]["failure"].is_null());
    EXPECT_TRUE(status["configuration"]["cl_aoa"]["last_load"].is_null()) << "never enabled";
    EXPECT_EQ(figure(status["configuration_loads"], "hadm", "success"), 1);
    const auto& lines = status["latest_lines"].as_array();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Value& line) {
        return line["text"].as_string() == "Couldn't get subset of 75 samples for Vennic analyze";
    }));

    const auto metrics = http_get(monitor_port, "/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    EXPECT_TRUE(metrics->content_type.starts_with("text/plain; version=0.0.4"));
    const std::string& text = metrics->body;
    const std::pair<std::string, double> samples[] = {
        {"webproxy_backend_messages_total{kind=\"relayed\"}", 3},
        {"webproxy_backend_messages_total{kind=\"aoa_raw\"}", 43},
        {"webproxy_backend_messages_total{kind=\"hadm_raw\"}", 2},
        {"webproxy_backend_messages_total{kind=\"enable_ack\"}", 2},
        {"webproxy_texts_delivered_total", static_cast<double>(answers_before + 9)},
        {"webproxy_engine_answers_total", static_cast<double>(answers_before + 4)},
        {"webproxy_engine_datagrams_dropped_total{reason=\"not_utf8\"}", 1},
        {"webproxy_packets_sent_total{feature=\"aoa\"}", 2},
        {"webproxy_chunks_dropped_total{feature=\"aoa\"}", 1},
        {"webproxy_hadm_subset_failures_total", 1},
        {"webproxy_message_errors_total{kind=\"parse\"}", 1},
        {"webproxy_message_errors_total{kind=\"handling\"}", 1},
        {"webproxy_captures_written_total{feature=\"aoa\"}", 0},
        {"webproxy_raw_handling_seconds_count{feature=\"aoa\"}", 43},
        {"webproxy_raw_handling_seconds_count{feature=\"hadm\"}", 2},
        {"webproxy_backend_connected", 1},
        {"webproxy_frontends_connected", 1},
        {"webproxy_frontend_queue_texts", 0},
        {"webproxy_frontend_queue_bytes", 0},
        {"webproxy_configuration_loads_total{feature=\"aoa\",result=\"success\"}", 1},
        {"webproxy_configuration_loads_total{feature=\"aoa\",result=\"failure\"}", 0},
        {"webproxy_configuration_loads_total{feature=\"cl_aoa\",result=\"success\"}", 0},
        {"webproxy_configuration_loads_total{feature=\"hadm\",result=\"success\"}", 1},
        {"webproxy_configuration_last_success_timestamp_seconds{feature=\"cl_aoa\"}", 0},
        {"webproxy_backend_connection_attempts_total{result=\"opened\"}", 1},
        {"webproxy_backend_connection_attempts_total{result=\"refused\"}", 0},
        {"webproxy_engine_sent_bytes_total", static_cast<double>(packet_bytes)},
        // Four answers of 8 bytes, and 12 bytes that are not UTF-8.
        {"webproxy_engine_received_bytes_total", static_cast<double>(answer_bytes_before + 4 * 8 + 12)},
        {"webproxy_engine_listening", 1},
        {"webproxy_engine_silent", 0},
        {"webproxy_front_ends_refused_total{reason=\"origin\"}", 0},
        {"webproxy_build_info{version=\"" + status["version"].as_string() + "\"}", 1},
    };
    for (const auto& [sample, value] : samples) EXPECT_EQ(metric_value(text, sample), value) << sample;
    std::size_t delivered_bytes = 0;
    for (const auto& t : delivered) delivered_bytes += t.size();
    // Frames and the handshake come on top of the texts.
    EXPECT_GT(metric_value(text, "webproxy_frontend_sent_bytes_total").value_or(0), delivered_bytes);
    EXPECT_GT(metric_value(text, "webproxy_backend_received_bytes_total").value_or(0), 0);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(metric_value(text, "webproxy_engine_last_answer_timestamp_seconds").value_or(0), now, 120);
    EXPECT_TRUE(status["engine_listening"].as_bool());
    EXPECT_FALSE(status["engine_silent"].as_bool());
    for (const char* type : {"# TYPE webproxy_configuration_loads_total counter",
                             "# TYPE webproxy_configuration_last_success_timestamp_seconds gauge"})
        EXPECT_NE(text.find(std::string(type) + "\n"), std::string::npos) << type;
    EXPECT_GT(metric_value(text, "process_resident_memory_bytes").value_or(0), 1e6);
    EXPECT_GT(metric_value(text, "process_open_fds").value_or(0), 5);
    EXPECT_GE(metric_value(text, "process_cpu_seconds_total").value_or(-1), 0);
    EXPECT_NEAR(metric_value(text, "process_start_time_seconds").value_or(0), now, 120);
    EXPECT_NEAR(metric_value(text, "webproxy_configuration_last_success_timestamp_seconds{feature=\"aoa\"}").value_or(0),
                now, 120);
}

// The line of a failed load stays in the latest lines however often the
// error it causes comes after it: each distinct line once, with its count
// and times. /status tells per feature how its last load went.
TEST(MonitorPort, EachDistinctLineIsKeptOnceAndEachFeatureTellsHowItsLastLoadWent) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options{"{}"};
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy proxy(options);
    ASSERT_TRUE(http_get_when_up(monitor_port, "/status").has_value());
    const std::string failure =
        "configuration file '" + proxy.configuration_file.string() + "': missing member 'hadm_parameters'";
    const std::string no_id = "- WebSocket Proxy Client Raise Error : no tone antenna configuration id loaded";

    proxy.back_end.send(enable_ack("RTLS_CMD_HADM_ENABLE"));
    constexpr int repeats = 12;  // beyond the 8 lines kept before
    for (int i = 0; i < repeats / 2; ++i)
        for (const std::string& text : procedure_texts(3)) proxy.back_end.send(text);
    ASSERT_TRUE(proxy.proxy->wait_for_lines(no_id, repeats, 5s, Stream::out)) << proxy.proxy->transcript();

    const auto line_of = [](const Value& status, const std::string& text) -> const Value* {
        for (const Value& line : status["latest_lines"].as_array())
            if (line["text"].as_string() == text) return &line;
        return nullptr;
    };
    ASSERT_TRUE(wait_for_status(monitor_port, [&](const Value& s) {
        const Value* repeated = line_of(s, no_id);
        return repeated && (*repeated)["count"].as_int64() == repeats;
    })) << to_packet_text(status_of(monitor_port));
    const Value status = status_of(monitor_port);
    SCOPED_TRACE(to_packet_text(status));
    const Value* cause = line_of(status, "- WebSocket Proxy Client Raise Error : " + failure);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ((*cause)["count"].as_int64(), 1);
    const Value* repeated = line_of(status, no_id);
    EXPECT_LE((*cause)["last_time"].as_double(), (*repeated)["first_time"].as_double());
    EXPECT_LT((*repeated)["first_time"].as_double(), (*repeated)["last_time"].as_double());
    const Value& hadm = status["configuration"]["hadm"];
    EXPECT_EQ(hadm["last_load"].as_string(), "failure");
    EXPECT_EQ(hadm["failure"].as_string(), failure);
    EXPECT_TRUE(hadm["last_success_time"].is_null());
    EXPECT_EQ(figure(status["configuration_loads"], "hadm", "failure"), 1);
    EXPECT_EQ(figure(status["configuration_last_success"], "hadm"), 0);

    // Mended: the next acknowledgement loads, and says so.
    std::ofstream(proxy.configuration_file) << configuration();
    proxy.back_end.send(enable_ack("RTLS_CMD_HADM_ENABLE"));
    ASSERT_TRUE(wait_for_status(monitor_port, [](const Value& s) {
        const Value& last_load = s["configuration"]["hadm"]["last_load"];
        return last_load.is_string() && last_load.as_string() == "success";
    })) << to_packet_text(status_of(monitor_port));
    const Value loaded = status_of(monitor_port);
    EXPECT_TRUE(loaded["configuration"]["hadm"]["failure"].is_null());
    EXPECT_GE(loaded["configuration"]["hadm"]["last_success_time"].as_double(), hadm["last_load_time"].as_double());
    EXPECT_GT(figure(loaded["configuration_last_success"], "hadm"), 0);
    EXPECT_EQ(loaded["settings"]["hadm"]["tone_antenna_config_id"].as_int64(), 0);
}

// A proxy of its own binary copy, monitored and saving AoA captures.
RunningProxyOptions saving_options(unsigned short monitor_port) {
    AoaConfig saving;
    saving.sampling = "33";
    saving.save = "\"yes\"";
    RunningProxyOptions options{"{" + saving.section("aoa") + "}"};
    options.own_binary_copy = true;
    options.extra_arguments = monitor_arguments(monitor_port);
    return options;
}

// One AoA measurement through the proxy, its packet received by the engine.
void send_measurement(RunningProxy& proxy) {
    proxy.back_end.send(enable_ack("RTLS_CMD_AOA_ENABLE"));
    for (int k : shuffled_chunk_order()) proxy.back_end.send(chunk_text(chunk_of(kAoa, k)));
    ASSERT_TRUE(proxy.engine.receive().has_value());
}

TEST(MonitorPort, CapturesAreCounted) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxy proxy(saving_options(monitor_port));
    send_measurement(proxy);
    EXPECT_TRUE(wait_for_status(monitor_port, [](const Value& s) { return figure(s, "captures_written", "aoa") == 1; }));
    EXPECT_EQ(figure(status_of(monitor_port), "capture_failures", "aoa"), 0);
    EXPECT_TRUE(status_of(monitor_port)["settings"]["aoa"]["save_raw_data"].as_bool());
}

// The charts' history comes from the proxy: the rates it sampled once a
// second add up to the traffic that passed, even over a tick that came late,
// and the status document carries the newest sample for pages that continue it.
TEST(MonitorPort, HistoryRatesAddUpToTheTrafficThatPassed) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options;
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy proxy(options);
    TestFrontEnd front_end = proxy.connect_front_end();
    Value history;
    const auto fetch_history = [&] {
        const auto reply = http_get(monitor_port, "/history");
        if (!reply || reply->status != 200) return false;
        history = parse_json(reply->body);
        return true;
    };
    // The first sample's interval starts at a reading the document does not
    // show: the texts go after it, into samples whose intervals it does.
    ASSERT_TRUE(poll_until([&] { return fetch_history() && !history["times"].as_array().empty(); }, 10s));
    constexpr int texts = 40;
    for (int k = 0; k < texts; ++k) proxy.back_end.send("text " + std::to_string(k));
    ASSERT_EQ(front_end.receive_n(texts).size(), static_cast<std::size_t>(texts));
    // Held until its next tick is overdue, the proxy ticks late: that rate
    // is taken over the longer interval.
    ASSERT_TRUE(fetch_history());
    const double newest = history["times"].as_array().back().as_double();
    proxy.proxy->send_signal(SIGSTOP);
    const auto wall_seconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const bool overdue = poll_until([&] { return wall_seconds() > newest + 1.2; }, 10s);
    proxy.proxy->send_signal(SIGCONT);
    ASSERT_TRUE(overdue);

    // Each rate times the interval since the sample before is a whole number
    // of texts. The times are the wall clock and the rates' intervals the
    // steady one, read back to back: the two intervals differ by far less
    // than the 12 ms that would move a sample of at most 40 texts over a
    // second or more by half a text.
    const auto relayed_in_history = [&] {
        const auto& times = history["times"].as_array();
        const auto& rates = history["series"]["backend_messages.relayed"].as_array();
        double sum = 0;
        for (std::size_t i = 1; i < times.size() && i < rates.size(); ++i)
            sum += std::round(rates[i].as_double() * (times[i].as_double() - times[i - 1].as_double()));
        return sum;
    };
    ASSERT_TRUE(poll_until([&] { return fetch_history() && relayed_in_history() == texts; }, 10s))
        << to_packet_text(history);
    const auto& times = history["times"].as_array();
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end(),
                               [](const Value& a, const Value& b) { return a.as_double() < b.as_double(); }));
    for (const auto& [key, rates] : history["series"].as_object())
        EXPECT_EQ(rates.as_array().size(), times.size()) << key;
    const Value rates = status_of(monitor_port)["rates"];
    ASSERT_EQ(rates["times"].as_array().size(), 1u);
    EXPECT_GE(rates["times"].as_array()[0].as_double(), times.back().as_double());
    EXPECT_EQ(http_get(monitor_port, "/history", {{"Origin", "http://evil.example"}})->status, 403u);
}

// The lines of a failed capture and of a refused front end go to the
// dashboard's latest lines as well as to standard error.
TEST(MonitorPort, CaptureFailureAndRefusalLinesReachTheLatestLines) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxy proxy(saving_options(monitor_port));
    std::ofstream(proxy.capture_folder()) << "a file where the capture folder should be";
    send_measurement(proxy);
    PlainConnection foreign(proxy.ports.webproxy_port_frnt);
    EXPECT_EQ(foreign.handshake({"Host: 127.0.0.1", "Origin: http://evil.example"}).status, 403u);

    const auto has_line = [](const Value& status, std::string_view start) {
        const auto& lines = status["latest_lines"].as_array();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Value& line) { return line["text"].as_string().starts_with(start); });
    };
    EXPECT_TRUE(wait_for_status(monitor_port, [&](const Value& s) {
        return figure(s, "capture_failures", "aoa") == 1 && has_line(s, "Capture in ") &&
               has_line(s, "- WebSocket Proxy Server Refused : ");
    })) << to_packet_text(status_of(monitor_port)) << proxy.proxy->transcript();
}

// Every metric of the list, and the build's, with its type in the exposition.
TEST(MonitorPort, EveryMetricIsExposedWithItsType) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options;
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy proxy(options);
    const auto list = http_get_when_up(monitor_port, "/metric_list");
    const auto metrics = http_get(monitor_port, "/metrics");
    ASSERT_TRUE(list && metrics);
    std::vector<std::pair<std::string, std::string>> expected = {{"webproxy_build_info", "gauge"}};
    const Value listed = parse_json(list->body);
    for (const Value& metric : listed.as_array()) {
        const std::string type = metric["type"].as_string();
        expected.emplace_back(metric["name"].as_string(), type == "flag" ? "gauge" : type);
    }
    EXPECT_GE(expected.size(), 31u);
    for (const auto& [name, type] : expected)
        EXPECT_NE(metrics->body.find("\n# TYPE " + name + " " + type + "\n"), std::string::npos) << name;
}

// Front ends turned away before they became front ends, by reason; a port
// probe that sends nothing is not one of them.
TEST(MonitorPort, RefusedFrontEndsAreCountedByReason) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options;
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy proxy(options);
    const std::string host = host_line(proxy.ports.webproxy_port_frnt);
    const auto port = proxy.ports.webproxy_port_frnt;
    EXPECT_EQ(PlainConnection(port).handshake({host, "Origin: http://evil.example"}).status, 403u);
    EXPECT_EQ(PlainConnection(port).handshake({"Host: rebound.example"}).status, 403u);
    EXPECT_GE(PlainConnection(port).request("GET / HTTP/1.1\r\n" + host + "\r\n\r\n").status, 400u);
    EXPECT_EQ(PlainConnection(port)
                  .request("GET / HTTP/1.1\r\n" + host +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")
                  .status,
              400u);
    { PlainConnection probe(port); }
    const auto counted = [&](const Value& s) {
        return figure(s, "front_ends_refused", "origin") == 1 && figure(s, "front_ends_refused", "host") == 1 &&
               figure(s, "front_ends_refused", "not_websocket") == 2;
    };
    EXPECT_TRUE(wait_for_status(monitor_port, counted)) << to_packet_text(status_of(monitor_port));
    TestFrontEnd accepted = proxy.connect_front_end();
    const Value status = status_of(monitor_port);
    EXPECT_TRUE(counted(status)) << to_packet_text(status);
    EXPECT_EQ(figure(status, "front_ends_refused", "timeout"), 0);
    EXPECT_EQ(figure(status, "front_ends_refused", "no_descriptor"), 0);
}

// An engine-answer port that another program holds: the proxy runs on
// without that direction, and says so on standard error and in the status.
TEST(MonitorPort, AnEngineAnswerPortThatCannotBeBoundIsShown) {
    TempDir dir;
    const ProxyPorts ports = ProxyPorts::pick();
    UdpEndpoint holder(ports.raw_calc_port_in);
    TestBackEnd back_end(ports.webproxy_port_bk);
    const unsigned short monitor_port = free_tcp_port();
    auto arguments = proxy_arguments(ports, dir / "configuration.json", dir / "lock");
    for (auto& argument : monitor_arguments(monitor_port)) arguments.push_back(argument);
    ProxyProcess proxy(arguments, ProxyProcess::Options{proxy_binary(), dir.path()});
    ASSERT_TRUE(back_end.wait_connected()) << proxy.transcript();
    EXPECT_TRUE(proxy.wait_for_line("- WebSocket Proxy UDP Server Error : cannot bind 127.0.0.1:" +
                                        std::to_string(ports.raw_calc_port_in) + ": ",
                                    5s, Stream::err))
        << proxy.transcript();
    ASSERT_TRUE(http_get_when_up(monitor_port, "/status").has_value());
    const Value status = status_of(monitor_port);
    EXPECT_FALSE(status["engine_listening"].as_bool()) << to_packet_text(status);
    EXPECT_TRUE(proxy.running());
}

TEST(MonitorPort, OnlyLoopbackPagesAndNamesMayRead) {
    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options;
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy proxy(options);
    ASSERT_TRUE(http_get_when_up(monitor_port, "/").has_value());
    const std::string own = "127.0.0.1:" + std::to_string(monitor_port);
    const Headers upgrade = {{"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    const auto with = [](Headers headers, const Headers& more) {
        headers.insert(headers.end(), more.begin(), more.end());
        return headers;
    };
    struct Case {
        std::string target;
        Headers headers;
        unsigned status;
    };
    const Case cases[] = {
        {"/status", {}, 200},
        {"/metrics", {{"Origin", "http://localhost:3000"}}, 200},
        {"/", {{"Origin", "http://" + own}}, 200},
        {"/dashboard.js", {{"Origin", "https://[::1]"}}, 200},
        {"/status", {{"Origin", "http://evil.example"}}, 403},
        {"/metrics", {{"Origin", "http://127.0.0.1.evil.example"}}, 403},
        {"/status", {{"Origin", "null"}}, 403},
        {"/status", {{"Origin", "file://"}}, 403},
        {"/status", {{"Host", "evil.example:" + std::to_string(monitor_port)}}, 403},
        {"/live", with(upgrade, {{"Origin", "http://evil.example"}}), 403},
        {"/live", with(upgrade, {{"Host", "rebound.example"}}), 403},
        {"/live", with(upgrade, {{"Origin", "http://" + own}}), 101},
        {"/nothing", {}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.back().second));
        const auto reply = http_get(monitor_port, c.target, c.headers);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
    }
    const auto page = http_get(monitor_port, "/");
    EXPECT_TRUE(page->content_type.starts_with("text/html"));
    EXPECT_NE(page->body.find("/chart.min.js"), std::string::npos);
    const auto chart = http_get(monitor_port, "/chart.min.js");
    EXPECT_NE(chart->body.find("Chart.js v"), std::string::npos) << "the chart library is served from the binary";
}

// The verdict's gauge is current for a scraper that reads /metrics alone:
// no back end is failing, and the reasons in /status say why.
TEST(MonitorPort, TheVerdictGaugeIsCurrentForAScrapeAlone) {
    TempDir dir;
    const ProxyPorts ports = ProxyPorts::pick();
    const unsigned short monitor_port = free_tcp_port();
    auto arguments = proxy_arguments(ports, dir / "configuration.json", dir / "lock");
    arguments.insert(arguments.end(), {"--monitor_port", std::to_string(monitor_port)});
    ProxyProcess proxy(arguments);
    const auto metrics = http_get_when_up(monitor_port, "/metrics");
    ASSERT_TRUE(metrics) << proxy.transcript();
    EXPECT_EQ(metric_value(metrics->body, "webproxy_health"), 2.0) << metrics->body;
    const Value health = status_of(monitor_port)["health"];
    EXPECT_EQ(health["state"].as_string(), "failing");
    EXPECT_EQ(health["reasons"].as_array().front().as_string(), "back end not connected");
}

TEST(MonitorPort, APortInUseIsReportedAndTheProxyRunsOn) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const unsigned short port = taken.local_endpoint().port();
    RunningProxyOptions options;
    options.extra_arguments = monitor_arguments(port);
    RunningProxy proxy(options);
    EXPECT_TRUE(proxy.proxy->wait_for_line("- WebSocket Proxy Monitor Error : cannot listen on 127.0.0.1:" +
                                               std::to_string(port),
                                           5s, Stream::err));
    TestFrontEnd front_end = proxy.connect_front_end();
    proxy.back_end.send("still relayed");
    EXPECT_EQ(front_end.receive(), "still relayed");
}

// The TCP ports the proxy listens on, from its socket descriptors.
std::set<unsigned> listening_ports(const RunningProxy& proxy) {
    const pid_t pid = proxy.proxy->pid();
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<unsigned> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && inodes.count(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

TEST(MonitorPort, WithoutTheOptionNothingMoreListens) {
    RunningProxy plain;
    TestFrontEnd front_end = plain.connect_front_end();  // the server listens by now
    EXPECT_EQ(listening_ports(plain), std::set<unsigned>{plain.ports.webproxy_port_frnt});

    const unsigned short monitor_port = free_tcp_port();
    RunningProxyOptions options;
    options.extra_arguments = monitor_arguments(monitor_port);
    RunningProxy monitored(options);
    TestFrontEnd other = monitored.connect_front_end();
    ASSERT_TRUE(http_get_when_up(monitor_port, "/status").has_value());
    EXPECT_EQ(listening_ports(monitored),
              (std::set<unsigned>{monitored.ports.webproxy_port_frnt, monitor_port}));
}

constexpr std::size_t kLivePlaces = 8;

const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// A proxy with its monitoring port up.
struct MonitoredProxy {
    explicit MonitoredProxy(RunningProxyOptions options = {})
        : port(free_tcp_port()), proxy([&] {
              options.extra_arguments = monitor_arguments(port);
              return options;
          }()) {
        EXPECT_TRUE(http_get_when_up(port, "/status").has_value());
    }

    unsigned short port;
    RunningProxy proxy;
};

// Every kind of answer that either port gives names the program, never the
// library that serves it or its version.
TEST(MonitorPort, EveryAnswerOfEitherPortSaysServerWebproxy) {
    MonitoredProxy m;
    const unsigned short front = m.proxy.ports.webproxy_port_frnt;
    struct Case {
        unsigned short port;
        std::string request_line;
        std::string headers;
        unsigned status;
    };
    const Case cases[] = {
        {m.port, "GET /status", "", 200},
        {m.port, "HEAD /", "", 200},
        {m.port, "GET /nothing", "", 404},
        {m.port, "POST /status", "", 405},
        {m.port, "GET /metrics", "Origin: http://evil.example\r\n", 403},
        {m.port, "GET /live", kUpgrade + "Sec-WebSocket-Version: 13\r\n", 101},
        {m.port, "GET /live", kUpgrade + "Sec-WebSocket-Version: 12\r\n", 426},
        {m.port, "GET /live", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", 400},
        {front, "GET /", kUpgrade + "Sec-WebSocket-Version: 13\r\n", 101},
        {front, "GET /", kUpgrade + "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n", 403},
        {front, "GET /", kUpgrade + "Sec-WebSocket-Version: 12\r\n", 426},
        {front, "GET /", "", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.port == front ? "front-end port: " : "monitoring port: ") + c.request_line + " " + c.headers);
        PlainConnection connection(c.port);
        const HttpAnswer answer =
            connection.request(c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.server, std::optional<std::string>("webproxy"));
    }
}

// Out of descriptors, the monitoring server pauses between accepts instead of
// spinning, turns waiting connections away, says so once, and serves its
// connected clients throughout.
TEST(MonitorPort, OutOfDescriptorsItTurnsConnectionsAwayWithoutSpinning) {
    MonitoredProxy m;
    const pid_t pid = m.proxy.proxy->pid();
    TestFrontEnd dashboard(m.port, 5s, "/live");
    ASSERT_TRUE(dashboard.receive().has_value());

    DescriptorShortage shortage(pid);
    ASSERT_TRUE(shortage.lowered()) << std::strerror(errno);
    std::vector<std::unique_ptr<PlainConnection>> visitors;
    EXPECT_TRUE(some_connection_turned_away(m.port, visitors))
        << "connections wait for ever while the proxy is out of descriptors";
    EXPECT_TRUE(m.proxy.proxy->wait_for_line("- WebSocket Proxy Monitor Error : cannot accept a connection", 5s,
                                             Stream::err))
        << m.proxy.proxy->transcript();

    // More connections waiting to be accepted, over two snapshots' time: the
    // proxy stays far from using a whole core (a spinning accept loop takes
    // all that a busy machine leaves it, a third of a core or more).
    for (int k = 0; k < 5; ++k) visitors.push_back(std::make_unique<PlainConnection>(m.port));
    dashboard.receive_all();  // those that came meanwhile
    const double cpu_before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dashboard.receive_n(2).size(), 2u) << "the dashboard is not served";
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(cpu_seconds(pid) - cpu_before, wall / 5) << "the accept loop spins";
    EXPECT_EQ(m.proxy.proxy->count_lines("cannot accept a connection", Stream::err), 1u)
        << "at most one line a minute";

    shortage.end();
    visitors.clear();
    EXPECT_TRUE(http_get_when_up(m.port, "/status").has_value());
}

// Neither idle or slow keep-alive connections nor live connections can keep
// a plain request from being served.
TEST(MonitorPort, NoClientCanHoldEveryPlace) {
    MonitoredProxy m;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m.port);

    // Every place held: keep-alive connections idle after one answer, and
    // connections that send half a request.
    std::vector<std::unique_ptr<PlainConnection>> holders;
    for (std::size_t k = 0; k < 16; ++k) {
        holders.push_back(std::make_unique<PlainConnection>(m.port));
        if (k % 2 == 0) {
            ASSERT_EQ(holders.back()->request("GET /status HTTP/1.1\r\n" + host + "\r\n\r\n").status, 200u);
        } else {
            ASSERT_GT(holders.back()->write_until_stalled("GET /status HTTP/1.1\r\n" + host + "\r\n"), 0u);
        }
    }
    // A newcomer takes the place of the one that has waited longest.
    EXPECT_TRUE(poll_until([&] { return http_get(m.port, "/status", {}, 1s).has_value(); }, 5s))
        << "idle connections hold every place";
    // And those that wait are closed after a few seconds.
    for (auto& holder : holders) EXPECT_TRUE(holder->wait_closed(10s)) << "an idle connection stays open";
    holders.clear();

    // Live connections take at most half the places; the others are told so.
    std::size_t live = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        holders.push_back(std::make_unique<PlainConnection>(m.port));
        const HttpAnswer answer = holders.back()->handshake({host}, 5s, "/live");
        ASSERT_TRUE(answer.status == 101u || answer.status == 503u) << answer.status;
        EXPECT_EQ(answer.server, std::optional<std::string>("webproxy"));
        live += answer.status == 101u;
        if (answer.status == 503u) {
            EXPECT_TRUE(holders.back()->wait_closed(5s));
        }
    }
    EXPECT_EQ(live, 8u);
    // Plain requests are served at once meanwhile.
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(http_get(m.port, "/status").has_value());
}

// Snapshots of sampled texts that escaping makes six times as long: each
// sample stays within 64 KiB in the snapshot, dashboards that never read are
// dropped, and the memory they cost stays small while a dashboard that reads
// is served throughout.
TEST(MonitorPort, ALiveConnectionCostsAtMostOneSharedSnapshot) {
    MonitoredProxy m;
    const pid_t pid = m.proxy.proxy->pid();
    TestFrontEnd front_end = m.proxy.connect_front_end();  // takes the relayed texts away
    ASSERT_TRUE(m.proxy.wait_for_engine_link(front_end));
    TestFrontEnd dashboard(m.port, 5s, "/live");
    const std::string controls(60'000, '\x01');
    constexpr std::size_t kMostSampleBytes = 64 * 1024;

    // Each round: a text from each side, then the next snapshot, which holds
    // those that the sampler caught.
    std::set<std::int64_t> sequences;
    const auto round = [&] {
        m.proxy.back_end.send(controls);
        m.proxy.send_from_engine(controls);
        const auto snapshot = dashboard.receive(5s);
        if (!snapshot) return false;
        const Value document = parse_json(*snapshot);
        const auto& traffic = document["traffic"].as_array();
        EXPECT_LE(snapshot->size(), traffic.size() * (kMostSampleBytes + 512) + 64 * 1024)
            << "a sampled text takes more than 64 KiB once escaped";
        for (const Value& sample : traffic) {
            const std::string& text = sample["text"].as_string();
            if (!text.starts_with('\x01')) continue;  // a probe of the engine link
            sequences.insert(sample["sequence"].as_int64());
            EXPECT_TRUE(sample["cut"].as_bool());
            EXPECT_EQ(text.find_first_not_of('\x01'), std::string::npos);
        }
        return true;
    };
    for (int k = 0; k < 20 && sequences.size() < 8; ++k) ASSERT_TRUE(round());
    ASSERT_GE(sequences.size(), 8u);

    // Dashboards that never read (all the live places left): each first
    // snapshot carries every sample kept.
    const long before = resident_kib(pid);
    long most = before;
    std::vector<std::unique_ptr<PlainConnection>> silent;
    for (std::size_t k = 1; k < kLivePlaces; ++k) {
        silent.push_back(std::make_unique<PlainConnection>(m.port, 4096));
        ASSERT_EQ(silent.back()->handshake({"Host: 127.0.0.1"}, 5s, "/live").status, 101u);
    }
    const auto all_reset = [&] {
        return std::all_of(silent.begin(), silent.end(), [](auto& connection) { return connection->wait_reset(0ms); });
    };
    for (int k = 0; k < 20 && !all_reset(); ++k) {
        ASSERT_TRUE(round()) << "the dashboard that reads is not served";
        most = std::max(most, resident_kib(pid));
    }
    EXPECT_TRUE(all_reset()) << "a dashboard that does not read stays connected";
    expect_small_growth(before, most);
    EXPECT_TRUE(round());
}

}  // namespace
}  // namespace webproxy::test
