#pragma once
// An argument vector as a peer's main receives it, made from texts.

#include <string>
#include <vector>

namespace webproxy::tools::test {

class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {
        args_.insert(args_.begin(), "peer");
        for (auto& a : args_) argv_.push_back(a.data());
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    int argc() const { return static_cast<int>(argv_.size()); }
    char** argv() { return argv_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

}  // namespace webproxy::tools::test
