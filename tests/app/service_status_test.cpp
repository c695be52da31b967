// The service's status line.

#include <gtest/gtest.h>

#include "app/service_notifier.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStatus, LineTellsTheVerdictBackEndFrontEndsAndPackets) {
    const Health ok;
    const Health failing{HealthState::failing, {"back end not connected"}};
    const Health degraded{HealthState::degraded, {"engine silent: no answer", "2 message errors in the last minute"}};
    EXPECT_EQ(status_line({false, 0, 7, ok}, 0), "back end not connected; 0 front ends; 0 packets sent in the last minute");
    EXPECT_EQ(status_line({true, 1, 7, ok}, 1), "back end connected; 1 front end; 1 packet sent in the last minute");
    EXPECT_EQ(status_line({true, 12, 7, ok}, 345), "back end connected; 12 front ends; 345 packets sent in the last minute");
    EXPECT_EQ(status_line({false, 0, 7, failing}, 0),
              "failing: back end not connected; 0 front ends; 0 packets sent in the last minute");
    EXPECT_EQ(status_line({true, 2, 7, degraded}, 5),
              "degraded: engine silent: no answer; 2 message errors in the last minute; back end connected; "
              "2 front ends; 5 packets sent in the last minute");
}

}  // namespace
}  // namespace webproxy
