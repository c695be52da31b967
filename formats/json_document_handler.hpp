#pragma once
// The handler that the tokenizer reads a document with: it checks what the
// tokenizer leaves to it and hands each event on to the builders. Only for
// json_reader.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_number_reading.hpp"
#include "formats/json_tokenizer.hpp"
#include "formats/json_value.hpp"
#include "formats/json_value_builder.hpp"
#include "formats/json_written_values.hpp"

namespace webproxy::json_reading {

// Deeper documents are refused so that nothing recursive over values
// (reading, writing, destroying) can run out of stack.
constexpr std::size_t max_depth = 512;

// The one handler that the tokenizer reads with. It checks what the
// tokenizer leaves to it (the nesting depth, lone surrogate escapes, numbers
// too big for it) and hands each event on: to the packet text builder while
// a value kept written is read, else to the value builder. One handler type,
// so that the tokenizer is made once: with two, the compiler stopped inlining
// its hot parts into either.
class DocumentHandler {
public:
    // written_path: where values are kept written (null: nowhere).
    DocumentHandler(const char* text, const std::vector<WideNumber>& wide,
                    const std::span<const std::string_view>* written_path, std::size_t value_bytes_limit)
        : text_(text), wide_(wide), values_(value_bytes_limit) {
        if (written_path) path_.emplace(*written_path);
    }

    bool Null() { return writing() ? written_.null() : values_.null(); }
    bool Bool(bool b) { return writing() ? written_.boolean(b) : values_.boolean(b); }
    // With numbers handed over as text only RawNumber is called; the others
    // are required by the handler concept.
    bool Int(int i) { return value(Value(std::int64_t{i})); }
    bool Uint(unsigned u) { return value(Value(std::int64_t{u})); }
    bool Int64(std::int64_t i) { return value(Value(i)); }
    bool Uint64(std::uint64_t u) { return value(Value(u)); }
    bool Double(double d) { return value(Value(d)); }

    bool RawNumber(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        std::string_view text(str, length);
        // Numbers come in text order, so the next wide one is the only candidate.
        if (next_wide_ < wide_.size() && str == text_ + wide_[next_wide_].offset) text = wide_[next_wide_++].text;
        return writing() ? written_.number(text, error_) : values_.number(text, error_);
    }

    bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view text(str, length);
        if (!whole_characters(text)) return false;
        return writing() ? written_.string(text) : values_.string(text);
    }

    bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view key(str, length);
        if (!whole_characters(key)) return false;
        if (writing()) return written_.key(key);
        if (path_) path_->member(key);
        return values_.key(key);
    }

    bool StartObject() { return start(true); }
    bool StartArray() { return start(false); }
    bool EndObject(rapidjson::SizeType member_count) { return end(true, member_count); }
    bool EndArray(rapidjson::SizeType element_count) { return end(false, element_count); }

    Value take_result() { return values_.take_result(); }
    const ValueBuilder& values() const { return values_; }
    const std::string& error() const { return error_; }
    // Reading stopped at something the written form cannot follow.
    bool written_form_refused() const { return written_.refused(); }

private:
    bool writing() const { return written_.active(); }

    bool value(Value&& v) { return writing() ? written_.value(v) : values_.value(std::move(v)); }

    bool start(bool object) {
        if (++depth_ > max_depth) {
            error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
            return false;
        }
        if (writing() || (path_ && path_->starts_written_value(object))) return written_.start(object);
        return true;
    }

    bool end(bool object, std::size_t count) {
        --depth_;
        if (writing()) {
            written_.end();
            return writing() || values_.value(written_.take());
        }
        if (path_) path_->leave();
        return object ? values_.end_object(count) : values_.end_array(count);
    }

    // Lone low surrogate escapes are refused.
    bool whole_characters(std::string_view text) {
        if (!json_tokenizer::has_lone_surrogate(text)) return true;
        error_ = "lone surrogate escape in a string";
        return false;
    }

    const char* text_;
    const std::vector<WideNumber>& wide_;
    std::size_t next_wide_ = 0;
    std::size_t depth_ = 0;
    std::string error_;
    ValueBuilder values_;
    PacketTextBuilder written_;
    std::optional<WrittenPath> path_;
};

}  // namespace webproxy::json_reading
