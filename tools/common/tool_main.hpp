#pragma once
// The common frame of the peers' entry points: runs the tool, reports a
// command-line error with the usage on standard error (exit status 2) and
// any other error on one line (exit status 1).

#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>

#include "core/console.hpp"
#include "tools/common/cli.hpp"

namespace webproxy::tools {

template <class Body>
int run_tool(const char* name, const char* usage, Body body) {
    try {
        body();
        return 0;
    } catch (const UsageError& e) {
        print_error_line(std::string(name) + ": " + e.what());
        print_error_line(usage);
        return 2;
    } catch (const std::exception& e) {
        print_error_line(std::string(name) + ": " + e.what());
        return 1;
    }
}

// A peer that lives on one event loop: made from its settings, started, run
// until it has nothing left to do.
template <class Peer, class ReadSettings>
int run_peer(const char* name, const char* usage, int argc, char** argv, ReadSettings read_settings) {
    return run_tool(name, usage, [&] {
        auto settings = read_settings(argc, argv);
        boost::asio::io_context io;
        Peer peer(io, std::move(settings));
        peer.start();
        io.run();
    });
}

}  // namespace webproxy::tools
