#pragma once
// The arrays and objects that the reader keeps written (Value::written)
// instead of building them: where they are (WrittenPath) and their packet
// text, written from the tokenizer's events (PacketTextBuilder). Only for the
// reader's parts (json_reader.cpp and its document handler).

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/common_numbers.hpp"
#include "formats/json_number_reading.hpp"
#include "formats/json_value.hpp"
#include "formats/json_value_builder.hpp"
#include "formats/json_writer.hpp"

namespace webproxy::json_reading {

// Writes an array or object that is kept written (Value::written) from the
// events of the reading, in the packet writer's layout: the text is the
// packet text of the value read, and the value itself is never built.
class PacketTextBuilder {
public:
    // Whether a value kept written is being read.
    bool active() const { return !frames_.empty(); }

    // The value kept written starts, or a container inside it.
    bool start(bool object) {
        if (active()) separate();
        text_ += object ? '{' : '[';
        frames_.push_back({object, true, keys_.size()});
        return true;
    }

    bool null() { return value(Value()); }
    bool boolean(bool b) { return value(Value(b)); }
    bool number(std::string_view text, std::string& error) {
        if (!is_plain_integer(text))
            return read_number(
                text, [this](auto&& number) { return value(Value(std::forward<decltype(number)>(number))); }, error);
        separate();
        text_.append(text);
        return true;
    }
    bool string(std::string_view text) {
        separate();
        append_json_string(text_, text);
        return true;
    }
    bool value(const Value& v) {
        separate();
        append_packet_text(text_, v);
        return true;
    }

    // False, and refused() from then on, when the written form cannot follow
    // the reading: at a duplicate member, which replaces an earlier one where
    // it stands, or in an object too large to check for one.
    bool key(std::string_view key) {
        Frame& frame = frames_.back();
        const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(frame.first_key);
        if (keys_.end() - first >= static_cast<std::ptrdiff_t>(linear_members) ||
            std::find(first, keys_.end(), key) != keys_.end()) {
            refused_ = true;
            return false;
        }
        keys_.push_back(key);
        if (!std::exchange(frame.empty, false)) text_ += packet_separator;
        append_member_name(text_, key);
        return true;
    }

    // The innermost open container ends; once none is open, take() gives the value.
    void end() {
        text_ += frames_.back().object ? '}' : ']';
        keys_.resize(frames_.back().first_key);
        frames_.pop_back();
    }

    Value take() { return Value::written(std::exchange(text_, std::string())); }
    bool refused() const { return refused_; }

private:
    // An open container.
    struct Frame {
        bool object;
        bool empty;
        std::size_t first_key;  // its keys in keys_
    };

    // The separator before an element of an array.
    void separate() {
        Frame& frame = frames_.back();
        if (!frame.object && !std::exchange(frame.empty, false)) text_ += packet_separator;
    }

    std::string text_;
    std::vector<Frame> frames_;
    std::vector<std::string_view> keys_;
    bool refused_ = false;
};

// Where values are kept written: each array or object reached from the
// top-level object through the member names of the path, in order. Follows
// the containers outside the values kept written.
class WrittenPath {
public:
    explicit WrittenPath(std::span<const std::string_view> names) : names_(names) {}

    // A member of the innermost open container starts.
    void member(std::string_view name) { member_ = name; }

    // Whether a container that starts here is a value to keep written: the
    // containers around it lie on the path and the member names match. One
    // that is not is entered, and left by leave().
    bool starts_written_value(bool object) {
        const std::size_t level = frames_.size();
        const bool on_path = level == 0 || (frames_.back().on_path && frames_.back().object &&
                                            level <= names_.size() && member_ == names_[level - 1]);
        if (on_path && level == names_.size()) return true;
        frames_.push_back({object, on_path});
        return false;
    }

    void leave() { frames_.pop_back(); }

private:
    // An open container, and whether it lies on the path.
    struct Frame {
        bool object;
        bool on_path;
    };

    std::span<const std::string_view> names_;
    std::vector<Frame> frames_;
    std::string_view member_;
};

}  // namespace webproxy::json_reading
