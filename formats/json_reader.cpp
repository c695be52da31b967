#include "formats/json_reader.hpp"

#include "formats/json_writer.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace webproxy {

namespace {

// A RapidJSON stream over a private, writable copy of the text, read in
// place: strings are unescaped where they stand and numbers are handed over
// as the characters they are written with, without copying. The text need
// not end with a NUL byte.
class InPlaceStream {
public:
    using Ch = char;
    InPlaceStream(char* begin, std::size_t size) : begin_(begin), cur_(begin), end_(begin + size), dst_(nullptr) {}
    Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
    Ch Take() { return cur_ != end_ ? *cur_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
    // Writing goes behind reading, over characters already read.
    Ch* PutBegin() { return dst_ = cur_; }
    // At the end of the text Take() gives NUL without moving on, so the
    // writing may catch up with the end (an unterminated string that ends in
    // a cut multi-byte character): nothing is written past it.
    void Put(Ch c) {
        if (dst_ != end_) *dst_++ = c;
    }
    void Flush() {}
    std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }

    void skip_whitespace() {
        while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
    }

private:
    char* begin_;
    char* cur_;
    char* end_;
    char* dst_;
};

// Found by argument-dependent lookup ahead of the reader's generic version.
inline void SkipWhitespace(InPlaceStream& is) { is.skip_whitespace(); }

}  // namespace
}  // namespace webproxy

// The stream is a few pointers: let the reader keep a local copy of it.
template <>
struct rapidjson::StreamTraits<webproxy::InPlaceStream> {
    enum { copyOptimization = 1 };
};

namespace webproxy {
namespace {

// Deeper documents are refused so that nothing recursive over values
// (reading, writing, destroying) can run out of stack.
constexpr std::size_t max_depth = 512;

// A well-formed number that the tokenizer refuses (an exponent beyond its
// range, or more digits than it reads into a double): the tokenizer is given
// "0" at offset, and the number is read from its own text.
struct WideNumber {
    std::size_t offset;
    std::string_view text;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the well-formed number that starts at p, or p when none does.
std::size_t number_end(std::string_view text, std::size_t p) {
    std::size_t q = p;
    if (q < text.size() && text[q] == '-') ++q;
    if (q == text.size() || !is_digit(text[q])) return p;
    if (text[q] == '0') ++q;
    else while (q < text.size() && is_digit(text[q])) ++q;
    if (q + 1 < text.size() && text[q] == '.' && is_digit(text[q + 1])) {
        q += 2;
        while (q < text.size() && is_digit(text[q])) ++q;
    }
    if (q < text.size() && (text[q] == 'e' || text[q] == 'E')) {
        std::size_t r = q + 1;
        if (r < text.size() && (text[r] == '+' || text[r] == '-')) ++r;
        if (r < text.size() && is_digit(text[r])) {
            while (r < text.size() && is_digit(text[r])) ++r;
            q = r;
        }
    }
    return q;
}

// The text with every number outside strings that has an exponent, or more
// than 300 characters, written as "0"; wide receives each one. A malformed
// number stays as it is, for the tokenizer to refuse.
std::string with_wide_numbers_as_zero(std::string_view text, std::vector<WideNumber>& wide) {
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
        const char c = text[p];
        if (c == '"') {  // a string, escapes included, copied as it is
            std::size_t q = p + 1;
            while (q < text.size() && text[q] != '"') q += text[q] == '\\' ? 2 : 1;
            q = std::min(q + 1, text.size());
            out.append(text.substr(p, q - p));
            p = q;
            continue;
        }
        const std::size_t end = number_end(text, p);
        if (end == p) {
            out += c;
            ++p;
            continue;
        }
        const std::string_view number = text.substr(p, end - p);
        if (number.find_first_of("eE") != std::string_view::npos || number.size() > 300) {
            wide.push_back({out.size(), number});
            out += '0';
        } else {
            out.append(number);
        }
        p = end;
    }
    return out;
}

// Builds values on one flat stack; a container takes its elements off the top
// when it ends.
class ValueBuilder {
public:
    // written_path: where values are kept written (null: nowhere).
    ValueBuilder(const char* text, const std::vector<WideNumber>& wide,
                 const std::span<const std::string_view>* written_path, std::size_t value_bytes_limit)
        : text_(text), wide_(wide), value_bytes_limit_(value_bytes_limit), written_path_(written_path) {
        stack_.reserve(64);
    }

    bool Null() { return push(); }
    bool Bool(bool b) { return push(b); }
    // With numbers handed over as text only RawNumber is called; the others
    // are required by the handler concept.
    bool Int(int i) { return push(std::int64_t{i}); }
    bool Uint(unsigned u) { return push(std::int64_t{u}); }
    bool Int64(std::int64_t i) { return push(i); }
    bool Uint64(std::uint64_t u) { return push(u); }
    bool Double(double d) { return push(d); }

    bool RawNumber(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        // Numbers come in text order, so the next wide one is the only candidate.
        if (next_wide_ < wide_.size() && str == text_ + wide_[next_wide_].offset)
            return read_number(wide_[next_wide_++].text);
        const std::string_view text(str, length);
        if (writing() && is_plain_integer(text)) {
            begin_written_value();
            written_.append(text);
            return true;
        }
        return read_number(text);
    }

    bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        if (!whole_characters(str, length)) return false;
        if (writing()) {
            begin_written_value();
            append_json_string(written_, std::string_view(str, length));
            return true;
        }
        return push(std::string(str, length));
    }

    bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
        if (!whole_characters(str, length)) return false;
        if (writing()) return written_key(std::string_view(str, length));
        // Read in place: the key stays where it is until the text is read.
        if (!room_to_push(keys_)) return false;
        keys_.emplace_back(str, length);
        return true;
    }

    bool StartObject() { return enter(true); }
    bool StartArray() { return enter(false); }

    bool EndObject(rapidjson::SizeType member_count) {
        if (writing()) return end_written('}');
        if (written_path_) path_frames_.pop_back();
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
        --depth_;
        stack_.emplace_back(std::move(object));
        return count(object_bytes(stack_.back().as_object()));
    }

    bool EndArray(rapidjson::SizeType element_count) {
        if (writing()) return end_written(']');
        if (written_path_) path_frames_.pop_back();
        const std::size_t first = stack_.size() - element_count;
        Value result{Array(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(first)),
                           std::make_move_iterator(stack_.end()))};
        stack_.resize(first);
        --depth_;
        stack_.push_back(std::move(result));
        return count(allocation_bytes(sizeof(Array)) + allocation_bytes(element_count * sizeof(Value)));
    }

    Value take_result() { return std::move(stack_.back()); }
    // Reading stopped because the values would pass the limit.
    bool over_limit() const { return over_limit_; }
    std::size_t value_bytes_limit() const { return value_bytes_limit_; }
    const std::string& error() const { return error_; }
    // Reading stopped at something the written form cannot follow (a
    // duplicate member, which replaces an earlier one where it stands, or an
    // object too large to check for one): read the text again without it.
    bool gave_up_writing() const { return gave_up_writing_; }

private:
    template <typename... Args>
    bool push(Args&&... args) {
        if (writing()) [[unlikely]] {
            begin_written_value();
            append_packet_text(written_, Value(std::forward<Args>(args)...));
            return true;
        }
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
        const std::size_t held = value_bytes_ + stack_.capacity() * sizeof(Value) +
                                 keys_.capacity() * sizeof(std::string_view) + written_.capacity();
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

    // An open container of the written value.
    struct WrittenFrame {
        bool object;
        bool empty;
        std::size_t first_key;  // its keys in written_keys_
    };
    // An open container outside it, and whether it lies on the path.
    struct PathFrame {
        bool object;
        bool on_path;
    };

    bool writing() const { return !written_frames_.empty(); }

    // Integers written as the writer writes them: up to 18 digits (within
    // 64 bits whatever they are), no leading zero (the tokenizer refuses
    // those), and not the negative zero, which the writer writes 0.
    static bool is_plain_integer(std::string_view text) {
        const std::size_t digits_at = !text.empty() && text[0] == '-' ? 1 : 0;
        const std::size_t digits = text.size() - digits_at;
        if (digits == 0 || digits > 18) return false;
        for (std::size_t i = digits_at; i < text.size(); ++i)
            if (!is_digit(text[i])) return false;
        return !(digits_at == 1 && text == "-0");
    }

    // The separator before an element of a written array.
    void begin_written_value() {
        WrittenFrame& frame = written_frames_.back();
        if (!frame.object && !std::exchange(frame.empty, false)) written_ += ", ";
    }

    bool written_key(std::string_view key) {
        WrittenFrame& frame = written_frames_.back();
        const auto first = written_keys_.begin() + static_cast<std::ptrdiff_t>(frame.first_key);
        if (written_keys_.end() - first >= static_cast<std::ptrdiff_t>(linear_members) ||
            std::find(first, written_keys_.end(), key) != written_keys_.end()) {
            gave_up_writing_ = true;
            return false;
        }
        written_keys_.push_back(key);
        if (!std::exchange(frame.empty, false)) written_ += ", ";
        append_json_string(written_, key);
        written_ += ": ";
        return true;
    }

    bool end_written(char bracket) {
        written_ += bracket;
        written_keys_.resize(written_frames_.back().first_key);
        written_frames_.pop_back();
        --depth_;
        if (writing()) return true;
        stack_.push_back(Value::written(std::exchange(written_, std::string())));
        return count(stack_.back().heap_bytes());
    }

    // Whether a container that starts here is a value to keep written: the
    // containers around it lie on the path and the member names match.
    bool starts_written_value(bool object) {
        const std::size_t level = path_frames_.size();
        const bool on_path =
            level == 0 || (path_frames_.back().on_path && path_frames_.back().object && level <= written_path_->size() &&
                           keys_.back() == (*written_path_)[level - 1]);
        if (on_path && level == written_path_->size()) return true;
        path_frames_.push_back({object, on_path});
        return false;
    }

    // The tokenizer checks the encoding of the text and pairs a high surrogate
    // escape with a low one, but turns a lone low surrogate escape into the
    // bytes ED B0..BF xx, which are not UTF-8: refuse those.
    bool whole_characters(const char* str, std::size_t length) {
        for (std::size_t i = 0; i + 1 < length; ++i) {
            if (static_cast<unsigned char>(str[i]) == 0xED && static_cast<unsigned char>(str[i + 1]) >= 0xA0) {
                error_ = "lone surrogate escape in a string";
                return false;
            }
        }
        return true;
    }

    // Members are few in what the back end sends: a plain scan finds a
    // duplicate faster than anything hashed.
    static constexpr std::size_t linear_members = 32;

    static Value* find_earlier(Object& object, std::string_view key) {
        for (auto& [name, value] : object)
            if (name.size() == key.size() && (key.empty() || (name[0] == key[0] && name == key))) return &value;
        return nullptr;
    }

    bool enter(bool object) {
        if (++depth_ > max_depth) {
            error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
            return false;
        }
        if (writing())
            begin_written_value();
        else if (!written_path_ || !starts_written_value(object))
            return true;
        written_ += object ? '{' : '[';
        written_frames_.push_back({object, true, written_keys_.size()});
        return true;
    }

    // Pushes the number written as text, or returns false.
    bool read_number(std::string_view text) {
        const char* const begin = text.data();
        const char* const end = begin + text.size();
        const bool negative = !text.empty() && text[0] == '-';
        const std::string_view unsigned_text = text.substr(negative ? 1 : 0);
        if (!unsigned_text.empty() && (unsigned_text[0] == 'N' || unsigned_text[0] == 'I')) {
            if (text == "NaN") return push(std::numeric_limits<double>::quiet_NaN());
            if (text == "Infinity") return push(std::numeric_limits<double>::infinity());
            if (text == "-Infinity") return push(-std::numeric_limits<double>::infinity());
            error_ = "'" + std::string(text) + "' is not a number (only NaN, Infinity and -Infinity are)";
            return false;
        }
        // The tokenizer has checked the syntax: digits with an optional minus,
        // fraction and exponent.
        std::uint64_t magnitude = 0;
        bool is_real = false;
        bool overflow = false;
        for (const char* p = negative ? begin + 1 : begin; p != end; ++p) {
            const char c = *p;
            if (c < '0' || c > '9') {
                is_real = true;
                break;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            magnitude = magnitude * 10 + digit;
        }
        if (!is_real) {
            if (!overflow) {
                if (!negative) return push(magnitude);
                if (magnitude <= std::uint64_t{1} << 63) return push(static_cast<std::int64_t>(0 - magnitude));
            }
            // Beyond 64 bits: kept exactly as written.
            return push(BigInteger{std::string(text)});
        }
        double d = 0;
        const auto res = std::from_chars(begin, end, d);
        if (res.ec == std::errc() && res.ptr == end) return push(d);
        // Beyond the double range, or so small that it rounds to a subnormal
        // or zero: strtod gives the infinity, the subnormal or the zero with
        // the number's sign, as a reader of this format is expected to.
        if (res.ec == std::errc::result_out_of_range) return push(std::strtod(std::string(text).c_str(), nullptr));
        error_ = "unreadable number " + std::string(text);
        return false;
    }

    const char* text_;
    const std::vector<WideNumber>& wide_;
    std::size_t next_wide_ = 0;
    std::vector<Value> stack_;
    std::vector<std::string_view> keys_;
    std::size_t depth_ = 0;
    std::string error_;
    std::size_t value_bytes_ = 0;
    std::size_t value_bytes_limit_;
    bool over_limit_ = false;

    const std::span<const std::string_view>* written_path_;
    std::vector<PathFrame> path_frames_;
    std::string written_;
    std::vector<WrittenFrame> written_frames_;
    std::vector<std::string_view> written_keys_;
    bool gave_up_writing_ = false;
};

constexpr unsigned parse_flags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// Parses buffer in place, numbers at the offsets of wide read from their
// own text. On the first pass, nullopt when the tokenizer refuses a number as
// too big; any other fault, and that one on the second pass (a number the
// rewrite did not take, such as an exponent after NaN), is a JsonParseError.
// Also nullopt, with gave_up_writing set, when the written form cannot be kept.
std::optional<Value> parse_in_place(std::string& buffer, std::size_t text_size, const std::vector<WideNumber>& wide,
                                    bool second_pass, const std::span<const std::string_view>* written_path,
                                    bool& gave_up_writing) {
    InPlaceStream stream(buffer.data(), buffer.size());
    ValueBuilder builder(buffer.data(), wide, written_path, value_bytes_limit(text_size));
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<parse_flags>(stream, builder);
    if (builder.gave_up_writing()) {
        gave_up_writing = true;
        return std::nullopt;
    }
    if (result.Code() == rapidjson::kParseErrorNumberTooBig && !second_pass) return std::nullopt;
    if (builder.over_limit())
        throw JsonParseError("document not read: its values would take more than " +
                                 std::to_string(builder.value_bytes_limit()) + " bytes (at offset " +
                                 std::to_string(result.Offset()) + ")",
                             result.Offset());
    if (result.IsError()) {
        std::string what = "invalid JSON at offset " + std::to_string(result.Offset()) + ": ";
        what += result.Code() == rapidjson::kParseErrorTermination && !builder.error().empty()
                    ? builder.error()
                    : std::string(rapidjson::GetParseError_En(result.Code()));
        throw JsonParseError(what, result.Offset());
    }
    // The stream reads a NUL byte as the end of the text.
    if (stream.Tell() != buffer.size())
        throw JsonParseError("invalid JSON at offset " + std::to_string(stream.Tell()) +
                                 ": The document root must not be followed by other values.",
                             stream.Tell());
    return builder.take_result();
}

Value parse(std::string_view text, const std::span<const std::string_view>* written_path) {
    // Reused by each thread; a copy of a very large text is not kept.
    thread_local std::string buffer;
    struct Release {
        ~Release() {
            if (buffer.capacity() > 1 << 20) std::string().swap(buffer);
        }
    } release;
    buffer.assign(text);
    bool gave_up_writing = false;
    if (std::optional<Value> value = parse_in_place(buffer, text.size(), {}, false, written_path, gave_up_writing))
        return std::move(*value);
    if (gave_up_writing) return parse(text, nullptr);
    // Rare: read again with the numbers the tokenizer cannot take read here.
    std::vector<WideNumber> wide;
    buffer = with_wide_numbers_as_zero(text, wide);
    std::optional<Value> value = parse_in_place(buffer, text.size(), wide, true, written_path, gave_up_writing);
    return value ? std::move(*value) : parse(text, nullptr);
}

}  // namespace

Value parse_json(std::string_view text) { return parse(text, nullptr); }

Value parse_json(std::string_view text, std::span<const std::string_view> written_path) {
    return parse(text, &written_path);
}

}  // namespace webproxy
