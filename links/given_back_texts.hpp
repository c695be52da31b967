#pragma once
// Texts that a front end took from the queue but could not be sure to have
// delivered, given back when its connection failed. Each keeps its number,
// its place in the queue's order, so that it goes only to a front end that
// has not yet been handed a text queued after it: that front end's texts stay
// in queue order. The others go on with the queue meanwhile.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace webproxy {

struct NumberedText {
    std::uint64_t number = 0;  // 1 for the first text taken from the queue, and so on
    std::string text;
};

class GivenBackTexts {
public:
    void add(NumberedText text) { texts_.emplace(text.number, std::move(text.text)); }

    // The earliest text queued after the text numbered `after`, if any.
    std::optional<NumberedText> take_after(std::uint64_t after) {
        const auto it = texts_.upper_bound(after);
        if (it == texts_.end()) return std::nullopt;
        NumberedText text{it->first, std::move(it->second)};
        texts_.erase(it);
        return text;
    }

    bool empty() const { return texts_.empty(); }

private:
    std::map<std::uint64_t, std::string> texts_;
};

}  // namespace webproxy
