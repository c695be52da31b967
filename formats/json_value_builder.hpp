#pragma once
// The values of a document being read, built from the tokenizer's events and
// bounded in what they take in memory. Only for the reader's parts
// (json_reader.cpp and its document handler).

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json_number_reading.hpp"
#include "formats/json_value.hpp"

namespace webproxy::json_reading {

// Members are few in what the back end sends: a plain scan finds a duplicate
// faster than anything hashed.
constexpr std::size_t linear_members = 32;

// Builds values on one flat stack from the events of the reading; a
// container takes its elements off the top when it ends.
class ValueBuilder {
public:
    // value_bytes_limit: what the values built, with the stacks that hold
    // them while their containers are open, may take.
    explicit ValueBuilder(std::size_t value_bytes_limit) : value_bytes_limit_(value_bytes_limit) {
        stack_.reserve(64);
    }

    bool null() { return push(); }
    bool boolean(bool b) { return push(b); }
    bool number(std::string_view text, std::string& error) {
        return read_number(text, [this](auto&& number) { return push(std::forward<decltype(number)>(number)); },
                           error);
    }
    bool string(std::string_view text) { return push(std::string(text)); }
    // A value made elsewhere (one kept written).
    bool value(Value&& v) { return push(std::move(v)); }

    bool key(std::string_view key) {
        if (!room_to_push(keys_)) return false;
        // Read in place: the key stays where it is until the text is read.
        keys_.push_back(key);
        return true;
    }

    bool end_object(std::size_t member_count) {
        const std::size_t first = stack_.size() - member_count;
        const std::size_t first_key = keys_.size() - member_count;
        Object object;
        object.reserve(member_count);
        if (member_count <= linear_members) {
            for (std::size_t i = 0; i < member_count; ++i) {
                const std::string_view key = keys_[first_key + i];
                Value& value = stack_[first + i];
                if (Value* earlier = find_earlier(object, key))
                    *earlier = std::move(value);
                else
                    object.append_new(key, std::move(value));
            }
        } else {
            for (std::size_t i = 0; i < member_count; ++i)
                object.set(std::string(keys_[first_key + i]), std::move(stack_[first + i]));
        }
        stack_.resize(first);
        keys_.resize(first_key);
        stack_.emplace_back(std::move(object));
        return count(object_bytes(stack_.back().as_object()));
    }

    bool end_array(std::size_t element_count) {
        const std::size_t first = stack_.size() - element_count;
        Value result{Array(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(first)),
                           std::make_move_iterator(stack_.end()))};
        stack_.resize(first);
        stack_.push_back(std::move(result));
        return count(allocation_bytes(sizeof(Array)) + allocation_bytes(element_count * sizeof(Value)));
    }

    Value take_result() { return std::move(stack_.back()); }
    // Reading stopped because the values would pass the limit.
    bool over_limit() const { return over_limit_; }
    std::size_t value_bytes_limit() const { return value_bytes_limit_; }

private:
    template <typename... Args>
    bool push(Args&&... args) {
        if (!room_to_push(stack_)) return false;
        stack_.emplace_back(std::forward<Args>(args)...);
        return count(stack_.back().heap_bytes());
    }

    // The members' block and the keys of an object just made; its values
    // were counted as they came.
    static std::size_t object_bytes(const Object& object) {
        std::size_t bytes = allocation_bytes(8 + object.size() * sizeof(Object::Member));
        for (const auto& [key, value] : object)
            if (key.capacity() > std::string().capacity()) bytes += allocation_bytes(key.capacity() + 1);
        return bytes;
    }

    // Whether what the values built so far take, with the stacks that hold
    // them while their containers are open and transient more, stays within
    // the limit; once it does not, reading stops (over_limit).
    bool within_limit(std::size_t transient = 0) {
        const std::size_t held =
            value_bytes_ + stack_.capacity() * sizeof(Value) + keys_.capacity() * sizeof(std::string_view);
        if (held + transient <= value_bytes_limit_) return true;
        over_limit_ = true;
        return false;
    }
    bool count(std::size_t bytes) {
        value_bytes_ += bytes;
        return within_limit();
    }
    // Before a push onto a full stack, which then grows to twice its size
    // while its old block is still held.
    template <class T>
    bool room_to_push(const std::vector<T>& stack) {
        return stack.size() < stack.capacity() || within_limit(2 * stack.capacity() * sizeof(T));
    }

    static Value* find_earlier(Object& object, std::string_view key) {
        for (auto& [name, value] : object)
            if (name.size() == key.size() && (key.empty() || (name[0] == key[0] && name == key))) return &value;
        return nullptr;
    }

    std::vector<Value> stack_;
    std::vector<std::string_view> keys_;
    std::size_t value_bytes_ = 0;
    std::size_t value_bytes_limit_;
    bool over_limit_ = false;
};

}  // namespace webproxy::json_reading
