#pragma once
// Command-line options of the bundled peers: "--name value" or "--name=value",
// each option at most once meaningful (a later one wins), "--flag" alone for
// a boolean. Unknown options are an error, so a typo never goes unnoticed.
// "--help" prints the usage on standard output and ends the process (status 0).

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace webproxy::tools {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Options {
public:
    // flags: option names that take no value; valued: names that take one.
    Options(int argc, char** argv, const char* usage, const std::set<std::string>& flags,
            const std::set<std::string>& valued);

    bool has(const std::string& name) const { return values_.contains(name); }
    std::string text(const std::string& name, const std::string& fallback) const;
    std::int64_t integer(const std::string& name, std::int64_t fallback) const;
    double real(const std::string& name, double fallback) const;
    // A port number: 1 to 65535, or 0 too (the system picks a free port) when allow_zero.
    unsigned short port(const std::string& name, std::int64_t fallback, bool allow_zero) const;

private:
    std::map<std::string, std::string> values_;
};

// Comma-separated items of a text ("aoa,hadm" -> {"aoa", "hadm"}).
std::vector<std::string> split_list(const std::string& text);

}  // namespace webproxy::tools
