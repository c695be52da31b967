#pragma once
// A map keyed by JSON values compared as the records of a measurement are:
// by value, not by kind.

#include <cstddef>
#include <unordered_map>

#include "formats/json_value.hpp"

namespace webproxy {

// Keys compared by value: numbers by numeric value (1 and 1.0 are one key),
// a text never equals a number. A real NaN key equals another NaN, so that
// chunks keyed by NaN still meet in one record. Arrays and objects cannot be
// keys (JsonError).
struct ValueKeyHash {
    std::size_t operator()(const Value& key) const;
};
struct ValueKeyEqual {
    bool operator()(const Value& a, const Value& b) const;
};

template <class T>
class ValueKeyedMap {
public:
    // The entry of key, made empty when absent.
    T& get_or_create(const Value& key) { return entries_[key]; }
    const T* find(const Value& key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    T* find(const Value& key) {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    void erase(const Value& key) { entries_.erase(key); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    // visit(key, entry) for each entry, in no particular order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [key, entry] : entries_) visit(key, entry);
    }

private:
    std::unordered_map<Value, T, ValueKeyHash, ValueKeyEqual> entries_;
};

}  // namespace webproxy
