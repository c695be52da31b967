#include "formats/json_reader.hpp"

#include "formats/json_writer.hpp"

#include <rapidjson/error/en.h>

#include "formats/common_numbers.hpp"
#include "formats/json_tokenizer.hpp"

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

using json_tokenizer::InPlaceStream;
using json_tokenizer::parse_flags;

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

// Members are few in what the back end sends: a plain scan finds a duplicate
// faster than anything hashed.
constexpr std::size_t linear_members = 32;

// The value of a number, read from the characters it is written with (their
// syntax checked by the tokenizer) and handed to take as the argument of a
// Value constructor. False, with error set, for a word other than NaN,
// Infinity and -Infinity.
template <typename Take>
bool read_number(std::string_view text, Take&& take, std::string& error) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view unsigned_text = text.substr(negative ? 1 : 0);
    if (!unsigned_text.empty() && (unsigned_text[0] == 'N' || unsigned_text[0] == 'I')) {
        if (text == "NaN") return take(std::numeric_limits<double>::quiet_NaN());
        if (text == "Infinity") return take(std::numeric_limits<double>::infinity());
        if (text == "-Infinity") return take(-std::numeric_limits<double>::infinity());
        error = "'" + std::string(text) + "' is not a number (only NaN, Infinity and -Infinity are)";
        return false;
    }
    // Digits with an optional minus, fraction and exponent.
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
            if (!negative) return take(magnitude);
            if (magnitude <= std::uint64_t{1} << 63) return take(static_cast<std::int64_t>(0 - magnitude));
        }
        // Beyond 64 bits: kept exactly as written.
        return take(BigInteger{std::string(text)});
    }
    double d = 0;
    const auto res = std::from_chars(begin, end, d);
    if (res.ec == std::errc() && res.ptr == end) return take(d);
    // Beyond the double range, or so small that it rounds to a subnormal
    // or zero: strtod gives the infinity, the subnormal or the zero with
    // the number's sign, as a reader of this format is expected to.
    if (res.ec == std::errc::result_out_of_range) return take(std::strtod(std::string(text).c_str(), nullptr));
    error = "unreadable number " + std::string(text);
    return false;
}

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

JsonParseError fault_at(std::size_t offset, const std::string& why) {
    return JsonParseError("invalid JSON at offset " + std::to_string(offset) + ": " + why, offset);
}

// How one pass of the tokenizer over the text ends, short of a fault of the
// text (JsonParseError): either with the document read, or with one of the
// two reasons to read it again.
enum class PassEnd {
    read,
    // A well-formed number that the tokenizer refuses (an exponent beyond its
    // range, or more digits than it reads into a double): read again with
    // such numbers read here.
    number_too_big,
    // Something that the written form cannot follow (a duplicate member):
    // read again with every value built.
    written_form_refused,
};

struct Pass {
    PassEnd end;
    Value value;                 // read
    std::size_t stopped_at = 0;  // number_too_big: the offset of the number
};

// One pass of the tokenizer over buffer (a copy of a text of text_size
// bytes), read in place; the numbers at the offsets of wide are read from
// their own text.
Pass read_in_place(std::string& buffer, std::size_t text_size, const std::vector<WideNumber>& wide,
                   const std::span<const std::string_view>* written_path) {
    InPlaceStream stream(buffer.data(), buffer.size());
    DocumentHandler handler(buffer.data(), wide, written_path, value_bytes_limit(text_size));
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<parse_flags>(stream, handler);
    if (handler.written_form_refused()) return {PassEnd::written_form_refused, Value()};
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) return {PassEnd::number_too_big, Value(), result.Offset()};
    if (handler.values().over_limit())
        throw JsonParseError("document not read: its values would take more than " +
                                 std::to_string(handler.values().value_bytes_limit()) + " bytes (at offset " +
                                 std::to_string(result.Offset()) + ")",
                             result.Offset());
    if (result.IsError())
        throw fault_at(result.Offset(), result.Code() == rapidjson::kParseErrorTermination && !handler.error().empty()
                                            ? handler.error()
                                            : std::string(rapidjson::GetParseError_En(result.Code())));
    // The stream reads a NUL byte as the end of the text.
    if (stream.Tell() != buffer.size())
        throw fault_at(stream.Tell(), "The document root must not be followed by other values.");
    return {PassEnd::read, handler.take_result()};
}

// Reads text, with buffer as its working copy, numbers too big for the
// tokenizer included; ends read or written_form_refused.
Pass read_text(std::string_view text, std::string& buffer, const std::span<const std::string_view>* written_path) {
    buffer.assign(text);
    Pass pass = read_in_place(buffer, text.size(), {}, written_path);
    if (pass.end != PassEnd::number_too_big) return pass;
    // Rare: read again with the numbers the tokenizer cannot take read here.
    std::vector<WideNumber> wide;
    buffer = with_wide_numbers_as_zero(text, wide);
    pass = read_in_place(buffer, text.size(), wide, written_path);
    // One that the rewrite did not take (such as an exponent after NaN).
    if (pass.end == PassEnd::number_too_big)
        throw fault_at(pass.stopped_at, rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
    return pass;
}

Value parse(std::string_view text, const std::span<const std::string_view>* written_path) {
    // Reused by each thread; a copy of a very large text is not kept.
    thread_local std::string buffer;
    struct Release {
        ~Release() {
            if (buffer.capacity() > 1 << 20) std::string().swap(buffer);
        }
    } release;
    Pass pass = read_text(text, buffer, written_path);
    if (pass.end == PassEnd::written_form_refused) pass = read_text(text, buffer, nullptr);
    return std::move(pass.value);
}

}  // namespace

Value parse_json(std::string_view text) { return parse(text, nullptr); }

Value parse_json(std::string_view text, std::span<const std::string_view> written_path) {
    return parse(text, &written_path);
}

}  // namespace webproxy
