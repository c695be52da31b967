/*
 * Brings up a proxy process and its surroundings for end-to-end tests. The constructor prepares
 * the files and arguments, starts the process, then waits for the back-end connection, the lock
 * directory and the front-end port in turn. A missing sign is recorded as a test failure and not
 * thrown, so the object exists either way and the test carries on. The UDP link is probed
 * separately, on request.
 */
#include "tests/support/running_proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/poll.hpp"

namespace webproxy::test {

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    return poll_until([&] { return std::filesystem::exists(path); }, timeout);
}

RunningProxy::RunningProxy(RunningProxyOptions options)
    : configuration_file(dir.write_file("configuration.json", options.configuration)),
      lock_dir(dir / "lock"),
      binary_(proxy_binary()) {
    if (options.own_binary_copy) {
        std::filesystem::create_directories(dir / "bin");
        const std::filesystem::path copy = dir / "bin" / binary_.filename();
        std::filesystem::copy_file(binary_, copy);
        // capture_folder() is derived from binary_, so this assignment has to come before the call
        // to before_start.
        binary_ = copy;
        if (options.before_start) options.before_start(capture_folder());
    }
    auto arguments = proxy_arguments(ports, configuration_file, lock_dir);
    arguments.insert(arguments.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    proxy = std::make_unique<ProxyProcess>(std::move(arguments), ProxyProcess::Options{binary_, dir.path()});
    if (!back_end.wait_connected() || !wait_for_path(lock_dir))
        ADD_FAILURE() << "the proxy did not connect and make its lock directory\n" << proxy->transcript();
    // The lock directory does not wait for the front-end server: tests that
    // connect without retrying (plain connections) need it listening.
    else if (!wait_listening(ports.webproxy_port_frnt, 5s))
        ADD_FAILURE() << "the proxy does not listen for front ends\n" << proxy->transcript();
}

bool RunningProxy::wait_for_engine_link(TestFrontEnd& front_end, std::chrono::milliseconds timeout) {
    std::optional<std::string> text;
    const bool linked = poll_until(
        [&] {
            // A datagram sent before the port is bound is lost, so every attempt sends a new
            // probe.
            send_from_engine("engine link probe");
            return (text = front_end.receive(20ms)).has_value();
        },
        timeout, 0ms);
    if (!linked) return false;
    // Datagrams from one socket arrive in order: the marker comes after every probe.
    send_from_engine("engine link marker");
    // Discards the probes still queued ahead of the marker; the timeout starts anew for each
    // receive.
    while ((text = front_end.receive(timeout)))
        if (*text == "engine link marker") return true;
    return false;
}

}  // namespace webproxy::test
