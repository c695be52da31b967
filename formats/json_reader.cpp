#include "formats/json_reader.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace webproxy {

namespace {

// A RapidJSON input stream over a text that need not end with a NUL byte.
class BoundedStream {
public:
    using Ch = char;
    BoundedStream(const char* begin, std::size_t size) : begin_(begin), cur_(begin), end_(begin + size) {}
    Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
    Ch Take() { return cur_ != end_ ? *cur_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
    // Only for in-place parsing, which is not used.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    const char* begin_;
    const char* cur_;
    const char* end_;
};

}  // namespace
}  // namespace webproxy

// The stream is two pointers: let the reader keep a local copy of it.
template <>
struct rapidjson::StreamTraits<webproxy::BoundedStream> {
    enum { copyOptimization = 1 };
};

namespace webproxy {
namespace {

// Deeper documents are refused so that nothing recursive over values
// (reading, writing, destroying) can run out of stack.
constexpr std::size_t kMaxDepth = 512;

// Builds values on one flat stack; a container takes its elements off the top
// when it ends.
class ValueBuilder {
public:
    ValueBuilder() { stack_.reserve(64); }

    bool Null() { return push(Value()); }
    bool Bool(bool b) { return push(Value(b)); }
    // With numbers handed over as text only RawNumber is called; the others
    // are required by the handler concept.
    bool Int(int i) { return push(Value(std::int64_t{i})); }
    bool Uint(unsigned u) { return push(Value(std::int64_t{u})); }
    bool Int64(std::int64_t i) { return push(Value(i)); }
    bool Uint64(std::uint64_t u) { return push(Value(u)); }
    bool Double(double d) { return push(Value(d)); }

    bool RawNumber(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        const std::string_view text(str, length);
        std::optional<Value> v = read_number(text);
        if (!v) return false;
        return push(std::move(*v));
    }

    bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        if (!whole_characters(str, length)) return false;
        return push(Value(std::string(str, length)));
    }

    bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        if (!whole_characters(str, length)) return false;
        keys_.emplace_back(str, length);
        return true;
    }

    bool StartObject() { return enter(); }
    bool StartArray() { return enter(); }

    bool EndObject(rapidjson::SizeType member_count) {
        Object object;
        object.reserve(member_count);
        const std::size_t first = stack_.size() - member_count;
        const std::size_t first_key = keys_.size() - member_count;
        for (std::size_t i = 0; i < member_count; ++i)
            object.set(std::move(keys_[first_key + i]), std::move(stack_[first + i]));
        stack_.resize(first);
        keys_.resize(first_key);
        --depth_;
        return push(Value(std::move(object)));
    }

    bool EndArray(rapidjson::SizeType element_count) {
        const std::size_t first = stack_.size() - element_count;
        Array array(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(first)),
                    std::make_move_iterator(stack_.end()));
        stack_.resize(first);
        --depth_;
        return push(Value(std::move(array)));
    }

    Value take_result() { return std::move(stack_.back()); }
    const std::string& error() const { return error_; }

private:
    bool push(Value v) {
        stack_.push_back(std::move(v));
        return true;
    }

    // The tokenizer checks the encoding of the text and pairs a high surrogate
    // escape with a low one, but turns a lone low surrogate escape into the
    // bytes ED B0..BF xx, which are not UTF-8: refuse those.
    bool whole_characters(const char* str, std::size_t length) {
        const char* p = str;
        const char* const end = str + length;
        while ((p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p)))) != nullptr) {
            if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) {
                error_ = "lone surrogate escape in a string";
                return false;
            }
            ++p;
        }
        return true;
    }

    bool enter() {
        if (++depth_ > kMaxDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        return true;
    }

    std::optional<Value> read_number(std::string_view text) {
        const char* const begin = text.data();
        const char* const end = begin + text.size();
        const bool negative = !text.empty() && text[0] == '-';
        const std::string_view unsigned_text = text.substr(negative ? 1 : 0);
        if (!unsigned_text.empty() && (unsigned_text[0] == 'N' || unsigned_text[0] == 'I')) {
            if (text == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
            if (text == "Infinity") return Value(std::numeric_limits<double>::infinity());
            if (text == "-Infinity") return Value(-std::numeric_limits<double>::infinity());
            error_ = "'" + std::string(text) + "' is not a number (only NaN, Infinity and -Infinity are)";
            return std::nullopt;
        }
        if (text.find_first_of(".eE") == std::string_view::npos) {
            if (negative) {
                std::int64_t i = 0;
                const auto res = std::from_chars(begin, end, i);
                if (res.ec == std::errc() && res.ptr == end) return Value(i);
            } else {
                std::uint64_t u = 0;
                const auto res = std::from_chars(begin, end, u);
                if (res.ec == std::errc() && res.ptr == end) return Value(u);
            }
            // Beyond 64 bits: kept exactly as written.
            return Value(BigInteger{std::string(text)});
        }
        double d = 0;
        const auto res = std::from_chars(begin, end, d);
        if (res.ec == std::errc() && res.ptr == end) return Value(d);
        if (res.ec == std::errc::result_out_of_range) {
            // Too large for a double, or so small that it rounds to zero or
            // a subnormal: the text is NUL-terminated here.
            errno = 0;
            d = std::strtod(std::string(text).c_str(), nullptr);
            if (!std::isinf(d)) return Value(d);
            error_ = "number " + std::string(text) + " is too large for a double";
            return std::nullopt;
        }
        error_ = "unreadable number " + std::string(text);
        return std::nullopt;
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::size_t depth_ = 0;
    std::string error_;
};

constexpr unsigned kParseFlags =
    rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

}  // namespace

Value parse_json(std::string_view text) {
    BoundedStream stream(text.data(), text.size());
    ValueBuilder builder;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, builder);
    if (result.IsError()) {
        std::string what = "invalid JSON at offset " + std::to_string(result.Offset()) + ": ";
        what += result.Code() == rapidjson::kParseErrorTermination && !builder.error().empty()
                    ? builder.error()
                    : std::string(rapidjson::GetParseError_En(result.Code()));
        throw JsonParseError(what, result.Offset());
    }
    // The stream reads a NUL byte as the end of the text.
    if (stream.Tell() != text.size())
        throw JsonParseError("invalid JSON at offset " + std::to_string(stream.Tell()) +
                                 ": The document root must not be followed by other values.",
                             stream.Tell());
    return builder.take_result();
}

}  // namespace webproxy
