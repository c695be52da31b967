#pragma once
// Lines reported from any thread (for instance by capture writers), kept for
// a test to read.

#include <mutex>
#include <string>
#include <vector>

#include "core/outputs.hpp"

namespace webproxy::test {

class LineLog {
public:
    // Valid while this log lives.
    TextSink sink() {
        return [this](std::string line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        };
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace webproxy::test
