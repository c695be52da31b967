#pragma once
// The common frame of the peers' entry points: runs the tool, reports a
// command-line error with the usage on standard error (exit status 2) and
// any other error on one line (exit status 1).

#include <exception>
#include <string>

#include "formats/console.hpp"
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

}  // namespace webproxy::tools
