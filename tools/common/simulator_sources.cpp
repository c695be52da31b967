/*
 * Both sources hand out batches through the same next(): a whole generated round, or a single
 * replayed message.
 */
#include "tools/common/simulator_sources.hpp"

#include "tools/common/capture_replay.hpp"
#include "tools/common/cli.hpp"

namespace webproxy::tools {

std::vector<std::string> SceneSource::next(int& weight) {
    weight = generator_.measurements_per_round();
    ++rounds_;
    return generator_.next_round();
}

// A capture is converted in full here and in_ stays closed, which is how next() tells the two
// kinds of file apart.
ReplaySource::ReplaySource(const std::string& path) {
    if (is_capture_file(path)) {
        captured_ = messages_from_capture(path);
    } else {
        in_.open(path, std::ios::binary);
        if (!in_) throw UsageError("cannot open replay file " + path);
    }
}

std::vector<std::string> ReplaySource::next(int& weight) {
    weight = 1;
    std::string line;
    if (in_.is_open()) {
        while (std::getline(in_, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) break;
        }
        // The loop leaves line empty only at the end of the file. So exhausted() turns true with
        // the call that finds nothing, not with the one that returns the last message.
        if (line.empty()) done_ = true;
    } else if (next_captured_ < captured_.size()) {
        line = std::move(captured_[next_captured_++]);
    } else {
        done_ = true;
    }
    if (done_) return {};
    (line.find("RESULT_RAW") == std::string::npos ? non_raw_ : raw_) += 1;
    return {std::move(line)};
}

}  // namespace webproxy::tools
