#pragma once
// For measuring what the devices page costs the thread that handles raw
// results: the monitoring thread's part played by a thread of its own, which
// takes the device events from the feed four times a second, as the
// monitoring port does, and files them into a devices table. The
// benchmark's CPU time is its own thread's, so it holds only the handover.

#include <atomic>
#include <chrono>
#include <thread>

#include "monitoring/device_table.hpp"
#include "monitoring/metrics.hpp"

namespace webproxy::bench {

class DeviceDrain {
public:
    explicit DeviceDrain(Metrics& metrics) : feed_(metrics.watch_devices()) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                table_.apply_all(feed_.take());
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    ~DeviceDrain() {
        stop_ = true;
        thread_.join();
    }
    DeviceDrain(const DeviceDrain&) = delete;
    DeviceDrain& operator=(const DeviceDrain&) = delete;

private:
    DeviceFeed& feed_;
    DeviceTable table_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace webproxy::bench
