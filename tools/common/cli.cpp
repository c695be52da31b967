/*
 * Parses the command line once into a map from option name to text, and converts a value only when
 * a getter asks for it. Bad names and missing values therefore throw UsageError from the
 * constructor, while a malformed number throws it from the getter. A getter returns the caller's
 * fallback when the option was not given.
 */
#include "tools/common/cli.hpp"

#include <charconv>
#include <cstdlib>

#include "core/console.hpp"

namespace webproxy::tools {

Options::Options(int argc, char** argv, const char* usage, const std::set<std::string>& flags,
                 const std::set<std::string>& valued) {
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            print_line(usage);
            std::exit(0);
        }
        if (!arg.starts_with("--")) throw UsageError("unexpected argument: " + arg);
        std::string name = arg.substr(2);
        std::string value;
        bool has_value = false;
        // Only the first equals sign separates, so "--name=a=b" has the value "a=b". "--name="
        // counts as having a value, the empty text.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        if (flags.contains(name)) {
            if (has_value) throw UsageError("option --" + name + " takes no value");
            values_[name] = "1";
        } else if (valued.contains(name)) {
            if (!has_value) {
                if (k + 1 >= argc) throw UsageError("option --" + name + " needs a value");
                // The next argument is taken whatever it looks like, even "--help", and the
                // increment keeps the loop from parsing it again.
                value = argv[++k];
            }
            values_[name] = value;
        } else {
            throw UsageError("unknown option --" + name);
        }
    }
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

std::int64_t Options::integer(const std::string& name, std::int64_t fallback) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    std::int64_t v = 0;
    const auto& s = it->second;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow, an empty value and trailing characters as in "12x" are all refused.
    if (ec != std::errc{} || end != s.data() + s.size()) throw UsageError("--" + name + " needs a whole number, not " + s);
    return v;
}

double Options::real(const std::string& name, double fallback) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    double v = 0;
    const auto& s = it->second;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) throw UsageError("--" + name + " needs a number, not " + s);
    return v;
}

unsigned short Options::port(const std::string& name, std::int64_t fallback, bool allow_zero) const {
    const std::int64_t lowest = allow_zero ? 0 : 1;
    // The fallback passes through the same range check as a given value, and the check must
    // precede the narrowing cast.
    const auto v = integer(name, fallback);
    if (v < lowest || v > 65535) throw UsageError("--" + name + " must be " + std::to_string(lowest) + " to 65535");
    return static_cast<unsigned short>(v);
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        // Empty items are dropped, so "aoa,,hadm," gives two items and an empty text gives none.
        if (end > start) items.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

}  // namespace webproxy::tools
