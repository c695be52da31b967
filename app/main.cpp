#include "app/arguments.hpp"
#include "app/configuration_check.hpp"
#include "app/start_up.hpp"
#include "core/console.hpp"

int main(int argc, char** argv) {
    const webproxy::Arguments args = webproxy::parse_and_check_arguments(argc, argv);
    if (args.check_configuration) {
        // A report that the operator asked for, as the help is: standard output.
        const webproxy::ConfigurationCheck check = webproxy::check_configuration(*args.check_configuration);
        for (const std::string& line : check.lines) webproxy::print_line(line);
        return check.good ? 0 : 1;
    }
    webproxy::main(args);
}
