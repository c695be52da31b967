// Faults on the engine side, through the real binary: nothing listening on
// the engine's port, the port closing and opening again, and a packet too
// large for one datagram. Packets that cannot be delivered are lost, but the
// proxy keeps sending the later ones and keeps relaying.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "formats/json_reader.hpp"
#include "tests/support/back_end_messages.hpp"
#include "tests/support/feature_configuration.hpp"
#include "tests/support/numbered_texts.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/running_proxy.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_back_end.hpp"
#include "tests/support/test_front_end.hpp"
#include "tests/support/udp_endpoint.hpp"

namespace webproxy::test {
namespace {

// The proxy with no engine bound at first; the test binds and unbinds it.
struct ProxyWithoutEngine {
    TempDir dir;
    ProxyPorts ports = ProxyPorts::pick();
    TestBackEnd back_end{ports.webproxy_port_bk};
    std::unique_ptr<ProxyProcess> proxy;
    std::optional<TestFrontEnd> front_end;

    ProxyWithoutEngine() {
        const auto configuration = dir.write_file("configuration.json", one_chunk_aoa_configuration(false));
        proxy = std::make_unique<ProxyProcess>(proxy_arguments(ports, configuration, dir / "lock"));
        EXPECT_TRUE(back_end.wait_connected()) << proxy->transcript();
        EXPECT_TRUE(wait_for_path(dir / "lock")) << proxy->transcript();
        front_end.emplace(ports.webproxy_port_frnt);
        back_end.send(enable_ack(kAoa.enable));
        EXPECT_EQ(front_end->receive(), enable_ack(kAoa.enable));
    }

    // Sends a marker through the relay and waits for it: every message sent
    // before it has been handled by then.
    void wait_handled(int n) {
        back_end.send(numbered_text(n));
        EXPECT_EQ(front_end->receive(), numbered_text(n)) << proxy->transcript();
    }
};

int conn_handle_of(const std::string& packet) {
    return static_cast<int>(parse_json(packet)["connHandle"].as_int64());
}

TEST(FaultEngine, PacketsToAClosedPortAreLostAndLaterOnesStillGoOut) {
    ProxyWithoutEngine p;
    for (int handle = 1; handle <= 3; ++handle) p.back_end.send(aoa_measurement(handle));
    p.wait_handled(100);

    std::optional<UdpEndpoint> engine(std::in_place, p.ports.raw_calc_port_out);
    p.back_end.send(aoa_measurement(4));
    // Packets 1 to 3 may still be queued for sending when the port opens; they come first, in order.
    int last = 0;
    auto packet = engine->receive();
    for (; packet; packet = engine->receive()) {
        const int handle = conn_handle_of(*packet);
        EXPECT_GT(handle, last);
        last = handle;
        if (handle == 4) break;
    }
    ASSERT_EQ(last, 4) << p.proxy->transcript();

    engine.reset();  // the port closes: sends now draw ICMP port-unreachable
    for (int handle = 5; handle <= 7; ++handle) p.back_end.send(aoa_measurement(handle));
    p.wait_handled(101);

    engine.emplace(p.ports.raw_calc_port_out);
    p.back_end.send(aoa_measurement(8));
    // Packets 5 to 7 may still be on their way when the port opens again; nothing older and nothing twice.
    for (packet = engine->receive(); packet; packet = engine->receive()) {
        const int handle = conn_handle_of(*packet);
        EXPECT_GT(handle, last);
        last = handle;
        if (handle == 8) break;
    }
    EXPECT_EQ(last, 8) << p.proxy->transcript();

    // The other direction is untouched: an engine result still reaches the front end.
    engine->send_to(p.ports.raw_calc_port_in, "engine result");
    EXPECT_EQ(p.front_end->receive(), "engine result");
    EXPECT_TRUE(p.proxy->running());
}

TEST(FaultEngine, APacketTooLargeForOneDatagramIsDroppedAndTheNextGoesOut) {
    RunningProxy p({.configuration = one_chunk_aoa_configuration(false)});
    auto front_end = p.connect_front_end();
    p.back_end.send(enable_ack(kAoa.enable));
    ASSERT_EQ(front_end.receive(), enable_ack(kAoa.enable));

    p.back_end.send(aoa_measurement(1, 37, 8000));  // a packet text of about 100 kB
    p.back_end.send(aoa_measurement(2));
    const auto packet = p.engine.receive();
    ASSERT_TRUE(packet) << p.proxy->transcript();
    EXPECT_EQ(conn_handle_of(*packet), 2);
    EXPECT_FALSE(p.engine.receive(300ms));
    EXPECT_TRUE(p.proxy->running());
}

}  // namespace
}  // namespace webproxy::test
