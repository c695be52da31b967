/*
 * Turns a command line into an Arguments value, a help or version text, or a usage error, driven
 * by one table that also yields the usage line and the help. Parser walks the arguments once, left
 * to right, and stores values through the member pointers in the table. Help, version and bad
 * options end the walk at once, while missing and unplaced arguments are judged after it.
 * parse_arguments only returns the outcome; parse_and_check_arguments prints it and exits unless
 * it is an Arguments.
 */
#include "app/arguments.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/console.hpp"

namespace webproxy {

namespace {

// The field of Arguments that an option fills, by its type; a list field
// takes every value given, in order; a flag takes no value.
using Field = std::variant<Port Arguments::*, std::optional<Port> Arguments::*, std::string Arguments::*,
                           std::vector<std::string> Arguments::*, std::optional<std::string> Arguments::*,
                           bool Arguments::*, std::optional<std::uint64_t> Arguments::*>;

// One row of the table. The type of field decides how a value is read and whether one is taken at
// all; metavar only shapes the usage and help texts, so a flag's row needs both a bool member and
// an empty metavar.
struct OptionSpec {
    std::string_view name;
    std::string_view metavar;
    std::string_view help;
    Field field;
    bool required = true;
    // The shortest leading part that stands for the option; empty: any that
    // is unambiguous.
    std::string_view shortest = {};
};

// The parser's table. A new option must not make a leading part that stands
// for one option today stand for two: "--a", "--e" and "--m" begin no other
// option, "--raw_d" no other than --raw_data_limit, and
// "--check_configuration" counts only from "--ch", so that "--c" still
// stands for "--configuration_file".
constexpr std::array<OptionSpec, 11> options_table{{
    {"--webproxy_port_bk", "WEBPROXY_PORT_BK", "Websocket port", &Arguments::webproxy_port_bk},
    {"--webproxy_port_frnt", "WEBPROXY_PORT_FRNT", "Websocket port", &Arguments::webproxy_port_frnt},
    {"--raw_calc_port_out", "RAW_CALC_PORT_OUT", "Websocket port", &Arguments::raw_calc_port_out},
    {"--raw_calc_port_in", "RAW_CALC_PORT_IN", "Websocket port", &Arguments::raw_calc_port_in},
    {"--configuration_file", "CONFIGURATION_FILE", "Full path to configuration file", &Arguments::configuration_file},
    {"--lock_dir", "LOCK_DIR", "Full path to lock dir", &Arguments::lock_dir},
    {"--allow_origin", "ALLOW_ORIGIN", "Web origin also allowed for front ends (repeatable)",
     &Arguments::allow_origin, false},
    {"--monitor_port", "MONITOR_PORT", "Port of the monitoring page and metrics (off when absent)",
     &Arguments::monitor_port, false},
    {"--check_configuration", "FILE",
     "Check a configuration file: print what each feature would load, then exit (status 0 when all three load)",
     &Arguments::check_configuration, false, "--ch"},
    {"--exit_on_back_end_loss", "", "End with status 1 once an open back-end connection has ended",
     &Arguments::exit_on_back_end_loss, false},
    {"--raw_data_limit", "RAW_DATA_LIMIT",
     "Bytes of capture files kept, oldest removed first (suffix K, M or G: powers of 1024)",
     &Arguments::raw_data_limit, false},
}};
constexpr std::string_view help_option = "--help";
constexpr std::string_view version_option = "--version";
// This index and the next lie just past the table, so that match can return one kind of index for
// everything. They have no row and no slot in given_, so they must be handled before either is
// indexed.
constexpr std::size_t help_index = options_table.size();         // stands for "-h" / "--help"
constexpr std::size_t version_index = options_table.size() + 1;  // stands for "--version"
constexpr std::string_view description = "Process input arguments.";

// The option with the placeholder of its value, if it takes one.
std::string invocation(const OptionSpec& option) {
    return option.metavar.empty() ? std::string(option.name)
                                  : std::string(option.name) + " " + std::string(option.metavar);
}

bool is_flag(const OptionSpec& option) { return std::holds_alternative<bool Arguments::*>(option.field); }

std::string usage_line(const std::string& program_name) {
    std::string line = "usage: " + program_name + " [-h]";
    for (const auto& option : options_table) line += option.required ? " " + invocation(option) : " [" + invocation(option) + "]";
    return line;
}

std::string help_text(const std::string& program_name) {
    constexpr std::size_t help_column = 24;
    std::string text = usage_line(program_name) + "\n\n" + std::string(description) + "\n\noptions:\n";
    auto entry = [&](const std::string& invocation, std::string_view help) {
        text += "  " + invocation;
        // Two spaces stand before the entry and at least one must follow it, so up to 21
        // characters share the line with their help. "--lock_dir LOCK_DIR" has 19 and gets 3
        // spaces; "--monitor_port MONITOR_PORT" has 27, so its help starts on the next line.
        if (invocation.size() + 2 < help_column)
            text += std::string(help_column - invocation.size() - 2, ' ');
        else
            text += "\n" + std::string(help_column, ' ');
        text += std::string(help) + "\n";
    };
    entry("-h, --help", "show this help message and exit");
    entry(std::string(version_option), "show the program's version and exit");
    for (const auto& option : options_table) entry(invocation(option), option.help);
    return text;
}

// A leading dash that does not start an option: negative numbers and "-" alone.
bool looks_like_option(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::string_view rest = arg.substr(1);
    // Digits with at most one point: "-5" and "-.5" are numbers and can be an option's value,
    // while "-1.2.3" and "-." count as options. So "--monitor_port -5" reaches read_port and gets
    // the message about the range, not "expected one argument".
    const bool negative_number = rest.find_first_not_of("0123456789.") == std::string_view::npos &&
                                 rest.find_first_of("0123456789") != std::string_view::npos &&
                                 rest.find('.') == rest.rfind('.');
    return !negative_number;
}

// A port: a whole number in decimal, within 0..65535.
std::optional<std::string> read_port(std::string_view name, std::string_view text, Port& port) {
    std::string_view digits = text;
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
    // from_chars accepts a leading minus but no plus, so a plus is taken off here.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars runs to the end of the digits even when the number does not fit, so an overflow
    // still counts as whole. "99999999999999999999" is thus told as an invalid port, and "80x" as
    // an invalid int.
    const bool whole = !digits.empty() && end == digits.data() + digits.size() &&
                       (ec == std::errc() || ec == std::errc::result_out_of_range);
    if (!whole) return "argument " + std::string(name) + ": invalid int value: '" + std::string(text) + "'";
    if (ec != std::errc() || value < 0 || value > 65535)
        return "argument " + std::string(name) + ": invalid port value: '" + std::string(text) +
               "' (a port is 0 to 65535)";
    port = static_cast<Port>(value);
    return std::nullopt;
}

// A size in bytes: a whole number above 0 in decimal, with an optional K, M
// or G (any case) for 1024, 1024^2 or 1024^3.
std::optional<std::string> read_size(std::string_view name, std::string_view text, std::uint64_t& size) {
    std::string_view digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // can be, hence the cast to unsigned char.
        const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
        const std::string_view units = "KMG";
        if (const auto at = units.find(last); at != std::string_view::npos) {
            // Positions 0, 1 and 2 in "KMG" shift by 10, 20 and 30 bits. "10m" leaves the digits
            // "10" with unit 1048576 and gives 10485760; "K" alone leaves no digits and is refused
            // below.
            unit = std::uint64_t{1} << (10 * (at + 1));
            digits.remove_suffix(1);
        }
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool whole = !digits.empty() && end == digits.data() + digits.size() && ec == std::errc();
    // The division tests for overflow before the multiplication could wrap: with G the largest
    // number taken is 17179869183. The outcome is written only past this point, so size is
    // untouched on an error.
    if (!whole || value == 0 || value > UINT64_MAX / unit)
        return "argument " + std::string(name) + ": invalid size value: '" + std::string(text) +
               "' (a whole number of bytes above 0, with an optional K, M or G)";
    size = value * unit;
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
    return text;
}

// Good for one parse: result_, given_ and unplaced_ fill up during the walk and are not reset. It
// keeps references to the program name and the arguments, so both must outlive it.
class Parser {
public:
    Parser(const std::string& program_name, const std::vector<std::string>& args)
        : program_name_(program_name), args_(args) {}

    // The first problem met in the walk is the one returned, so an error before "--help" wins over
    // the help, and "--help" wins over errors after it.
    std::variant<Arguments, HelpRequest, UsageError> parse() {
        for (std::size_t i = 0; i < args_.size(); ++i) {
            const std::string& arg = args_[i];
            if (arg == "--") {  // everything after it is no option
                // No option takes positional arguments, so what follows "--" ends in the
                // "unrecognized arguments" error. A "--" in last place adds nothing and is
                // accepted.
                unplaced_.insert(unplaced_.end(), args_.begin() + static_cast<long>(i) + 1, args_.end());
                break;
            }
            if (!looks_like_option(arg)) {
                unplaced_.push_back(arg);
                continue;
            }
            // Only the first "=" of a long option splits it: "--lock_dir=/tmp/a=b" gives the value
            // "/tmp/a=b". With a single dash there is no split, and substr with npos takes the
            // whole argument as the name.
            const auto equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
            const std::string name = arg.substr(0, equals);
            std::vector<std::size_t> candidates = match(name);
            // An unknown option does not stop the walk: it is kept with the other strays so that
            // one error can name them together, and a later "--help" is still answered.
            if (candidates.empty()) {
                unplaced_.push_back(arg);
                continue;
            }
            // "--raw_calc" ends here, as it begins both --raw_calc_port_out and
            // --raw_calc_port_in.
            if (candidates.size() > 1) return error("ambiguous option: " + name + " could match " + names(candidates));
            if (candidates[0] == help_index) return HelpRequest{help_text(program_name_)};
            if (candidates[0] == version_index) return HelpRequest{program_name_ + " " + program_version() + "\n"};
            const OptionSpec& option = options_table[candidates[0]];
            if (is_flag(option)) {
                // Even an empty value, as in "--exit_on_back_end_loss=", is refused for a flag.
                if (equals != std::string::npos)
                    return error("argument " + std::string(option.name) + ": ignored explicit argument '" +
                                 arg.substr(equals + 1) + "'");
                given_[candidates[0]] = true;
                result_.*std::get<bool Arguments::*>(option.field) = true;
                continue;
            }
            std::string value;
            // The "=" form takes its text as it is, empty or with a leading dash, so
            // "--lock_dir=-x" works where "--lock_dir -x" fails for want of a value.
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args_.size() && !looks_like_option(args_[i + 1]) && args_[i + 1] != "--") {
                // Stepping i here keeps the loop from reading the value again as an argument of
                // its own.
                value = args_[++i];
            } else {
                return error("argument " + std::string(option.name) + ": expected one argument");
            }
            if (auto problem = store(candidates[0], value)) return error(*problem);
        }
        // Missing options are told before unrecognized arguments, and in table order. With
        // --check_configuration given, only the check for missing ones is dropped; strays are
        // still an error.
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < options_table.size(); ++i)
            if (options_table[i].required && !given_[i]) missing.emplace_back(options_table[i].name);
        // Checking a configuration file starts nothing: the proxy's options are not needed.
        if (!missing.empty() && !result_.check_configuration)
            return error("the following arguments are required: " + joined(missing, ", "));
        if (!unplaced_.empty()) return error("unrecognized arguments: " + joined(unplaced_, " "));
        return result_;
    }

private:
    // The options a name stands for: itself when whole, else every option it begins.
    std::vector<std::size_t> match(const std::string& name) const {
        if (name == "-h") return {help_index};
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i <= version_index; ++i) {
            const std::string_view full = option_name(i);
            // A whole name wins at once over leading parts already found, so an option whose name
            // begins another's could still be given.
            if (full == name) return {i};
            // Names of two characters match nothing here: "--=x" has the name "--", which begins
            // every option and would otherwise be ambiguous.
            if (name.size() > 2 && full.starts_with(name) && name.size() >= shortest_part(i).size())
                found.push_back(i);
        }
        return found;
    }

    static std::string_view option_name(std::size_t index) {
        if (index == help_index) return help_option;
        if (index == version_index) return version_option;
        return options_table[index].name;
    }

    static std::string_view shortest_part(std::size_t index) {
        return index < options_table.size() ? options_table[index].shortest : std::string_view();
    }

    static std::string names(const std::vector<std::size_t>& indices) {
        std::vector<std::string> list;
        for (auto i : indices) list.emplace_back(option_name(i));
        return joined(list, ", ");
    }

    // Reads the value by the type of the option's field; returns the error message, or nothing on
    // success. The index must be that of a table row that takes a value, as parse has dealt with
    // help, version and flags. A new type in Field needs a branch of its own here, since the last
    // branch assumes std::string and std::get throws on another type.
    std::optional<std::string> store(std::size_t index, const std::string& value) {
        given_[index] = true;  // a later value replaces an earlier one; a list keeps them all
        const OptionSpec& option = options_table[index];
        if (const auto port = std::get_if<Port Arguments::*>(&option.field))
            return read_port(option.name, value, result_.*(*port));
        if (const auto optional_port = std::get_if<std::optional<Port> Arguments::*>(&option.field)) {
            Port port = 0;
            auto problem = read_port(option.name, value, port);
            // Set even when read_port fails; parse then returns the error and result_ is dropped.
            // The size below is handled alike.
            result_.*(*optional_port) = port;
            return problem;
        }
        if (const auto size = std::get_if<std::optional<std::uint64_t> Arguments::*>(&option.field)) {
            std::uint64_t bytes = 0;
            auto problem = read_size(option.name, value, bytes);
            result_.*(*size) = bytes;
            return problem;
        }
        if (const auto list = std::get_if<std::vector<std::string> Arguments::*>(&option.field))
            (result_.*(*list)).push_back(value);
        else if (const auto optional_text = std::get_if<std::optional<std::string> Arguments::*>(&option.field))
            result_.*(*optional_text) = value;
        else
            result_.*std::get<std::string Arguments::*>(option.field) = value;
        return std::nullopt;
    }

    // Builds the usage line and then "name: error: message", each ended by a newline.
    UsageError error(const std::string& message) const {
        return UsageError{usage_line(program_name_) + "\n" + program_name_ + ": error: " + message + "\n"};
    }

    const std::string& program_name_;
    const std::vector<std::string>& args_;
    Arguments result_;
    // Parallel to options_table by index; it tells an option left out from one given with its
    // default value, such as port 0.
    std::array<bool, options_table.size()> given_{};
    std::vector<std::string> unplaced_;
};

// The whole text in one write.
void print_text(std::string_view text, void (*print)(std::string_view)) {
    // Takes off one final newline at most; those between the lines stay.
    if (text.ends_with('\n')) text.remove_suffix(1);
    print(text);
}

}  // namespace

const char* program_version() { return WEBPROXY_VERSION; }

// Neither prints nor exits, so a caller can examine each outcome.
std::variant<Arguments, HelpRequest, UsageError> parse_arguments(const std::string& program_name,
                                                                 const std::vector<std::string>& args) {
    return Parser(program_name, args).parse();
}

Arguments parse_and_check_arguments(int argc, char** argv) {
    const std::string program_name =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("webproxy");
    // Skips the program name, yet stays inside argv when argc is 0: both ends are then argv and
    // the list is empty.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto outcome = parse_arguments(program_name, args);
    if (auto* help = std::get_if<HelpRequest>(&outcome)) {
        print_text(help->text, print_line);
        std::exit(0);
    }
    if (auto* usage = std::get_if<UsageError>(&outcome)) {
        print_text(usage->text, print_error_line);
        std::exit(2);
    }
    // The other two alternatives have exited above, so this get cannot throw.
    return std::get<Arguments>(outcome);
}

}  // namespace webproxy
