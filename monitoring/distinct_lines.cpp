/*
 * Keeps a bounded list of distinct log lines by comparing them through a key without their
 * numbers; a repeat updates its entry in place, and a new line may push an old one out.
 */
#include "monitoring/distinct_lines.hpp"

#include <algorithm>

namespace webproxy {

namespace {

std::string key_of(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    bool in_digits = false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        // "12 of 340 lost" and "7 of 9 lost" both become "# of # lost".
        if (!digit) key += c;
        else if (!in_digits) key += '#';
        in_digits = digit;
    }
    return key;
}

}  // namespace

void DistinctLines::add(std::string_view line, Clock::time_point now) {
    // Cut before the key is made, so lines that differ only past the limit count as one.
    line = line.substr(0, max_line_bytes);
    std::string key = key_of(line);
    const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == key; });
    if (found != kept_.end()) {
        found->line.text.assign(line);
        ++found->line.count;
        found->line.last = now;
        return;
    }
    if (kept_.size() == capacity) {
        // The search skips the first kept_first entries; as that is below capacity, there is an
        // element to erase.
        const auto stale = std::min_element(kept_.begin() + kept_first, kept_.end(), [](const Kept& a, const Kept& b) {
            return a.line.last < b.line.last;
        });
        kept_.erase(stale);
        ++left_out_;
    }
    kept_.push_back({std::move(key), Line{std::string(line), 1, now, now}});
}

std::vector<DistinctLines::Line> DistinctLines::lines() const {
    std::vector<Line> lines;
    lines.reserve(kept_.size());
    for (const Kept& k : kept_) lines.push_back(k.line);
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.last < b.last; });
    return lines;
}

}  // namespace webproxy
