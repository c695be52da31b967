#pragma once
// The command line: six required long options, optional ones, help, and usage errors.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "links/port.hpp"

namespace webproxy {

struct Arguments {
    Port webproxy_port_bk = 0;
    Port webproxy_port_frnt = 0;
    Port raw_calc_port_out = 0;
    Port raw_calc_port_in = 0;
    std::string configuration_file;
    std::string lock_dir;
    std::vector<std::string> allow_origin;            // further web origins allowed for front ends
    std::optional<Port> monitor_port = std::nullopt;  // the monitoring port is off when absent
    // Given: check this configuration file, report and end; nothing is
    // started and the six options above are not required.
    std::optional<std::string> check_configuration = std::nullopt;
    bool exit_on_back_end_loss = false;  // end the process when an open back-end connection ends
    std::optional<std::uint64_t> raw_data_limit = std::nullopt;  // bytes of capture files kept; none: no limit
};

// The program's version, as --version prints it.
const char* program_version();

// What reading a command line comes to when it yields no Arguments.
struct HelpRequest {
    std::string text;  // the help or the version, for standard output, exit status 0
};
struct UsageError {
    std::string text;  // usage line and error line, for standard error, exit status 2
};

// program_name: the file name the program was started under (no directory).
std::variant<Arguments, HelpRequest, UsageError> parse_arguments(const std::string& program_name,
                                                                 const std::vector<std::string>& args);

// Reads the process's command line. On help or a command-line error it prints
// and ends the process (status 0 or 2) instead of returning.
Arguments parse_and_check_arguments(int argc, char** argv);

}  // namespace webproxy
