#pragma once
// Where the back-end simulator's messages come from: the scene's traffic
// generator, or a replay file.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tools/common/traffic.hpp"

namespace webproxy::tools {

class MessageSource {
public:
    virtual ~MessageSource() = default;
    // The next batch, and how many measurements (or, replaying, messages) it stands for.
    virtual std::vector<std::string> next(int& weight) = 0;
    virtual bool exhausted() const = 0;
};

// Round after round of the scene's traffic; never exhausted.
class SceneSource : public MessageSource {
public:
    SceneSource(const Scene& scene, TrafficOptions options) : generator_(scene, options) {}
    std::vector<std::string> acknowledgements() { return generator_.acknowledgements(); }
    std::vector<std::string> next(int& weight) override;
    bool exhausted() const override { return false; }
    std::uint64_t rounds() const { return rounds_; }
    const TrafficGenerator& generator() const { return generator_; }

private:
    TrafficGenerator generator_;
    std::uint64_t rounds_ = 0;
};

// Replays a file: one recorded message per line (as --record writes them;
// blank lines are skipped and a CR before the line end dropped), or a
// capture file of the proxy turned back into the messages it came from.
// One message per batch. UsageError when the file cannot be opened.
class ReplaySource : public MessageSource {
public:
    explicit ReplaySource(const std::string& path);
    std::vector<std::string> next(int& weight) override;
    bool exhausted() const override { return done_; }
    std::uint64_t raw() const { return raw_; }
    std::uint64_t non_raw() const { return non_raw_; }

private:
    std::ifstream in_;
    std::vector<std::string> captured_;
    std::size_t next_captured_ = 0;
    bool done_ = false;
    std::uint64_t raw_ = 0, non_raw_ = 0;
};

}  // namespace webproxy::tools
