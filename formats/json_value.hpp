#pragma once
// The JSON value type of the proxy: keeps integers apart from reals (by the
// written form), keeps object members in the order they were read, and lets a
// later duplicate member replace the earlier one in place.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace webproxy {

// Raised when a value is used in a way its kind does not allow, or a member
// that is read is absent. Ends the handling of the current message.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Value;
using Array = std::vector<Value>;

// An integer outside [-2^63, 2^64) kept exactly as its decimal text.
struct BigInteger {
    std::string digits;  // optional '-' then decimal digits, as written
    bool operator==(const BigInteger&) const = default;
};

class Object {
public:
    using Member = std::pair<std::string, Value>;

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The member's value; JsonError naming the key when absent.
    const Value& at(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Adds the member at the end, or replaces the value of an existing one where it stands.
    Value& set(std::string key, Value value);

    // Defined after Value, which must be complete first (clang instantiates
    // the vector's members where they are used).
    using const_iterator = std::vector<Member>::const_iterator;
    using iterator = std::vector<Member>::iterator;
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    bool operator==(const Object& other) const;

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, BigInt, Real, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(int i) : data_(std::int64_t{i}) {}
    Value(std::int64_t i) : data_(i) {}
    Value(std::uint64_t u);  // stored as Int when it fits
    Value(double d) : data_(d) {}
    Value(BigInteger big) : data_(std::move(big)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(webproxy::Array a) : data_(std::move(a)) {}
    Value(webproxy::Object o) : data_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    // Int, UInt or BigInt: written without fraction or exponent.
    bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::BigInt; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_number() const { return is_integer() || is_real(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Each accessor raises JsonError for a kind it does not allow.
    bool as_bool() const;
    std::int64_t as_int64() const;         // Int, or UInt/BigInt that fits
    std::uint64_t as_uint64() const;       // UInt, or non-negative Int
    const BigInteger& as_big_integer() const;
    double as_real() const;                // Real only
    double as_double() const;              // any number, converted as arithmetic would
    const std::string& as_string() const;
    const webproxy::Array& as_array() const;
    webproxy::Array& as_array();
    const webproxy::Object& as_object() const;
    webproxy::Object& as_object();

    // Member of an object value; JsonError when this is not an object or the key is absent.
    const Value& operator[](std::string_view key) const;

    // Name of the kind, for error messages ("integer", "real", "text", ...).
    const char* kind_name() const;

    // Structural equality: same kind and same value (1 and 1.0 differ here;
    // see numeric_equal for comparison by value).
    bool operator==(const Value& other) const { return data_ == other.data_; }

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, BigInteger, double, std::string,
                 webproxy::Array, webproxy::Object>
        data_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// Comparison by value as the processing needs it: numbers (and booleans, as
// 0 and 1) compare by numeric value, so 1 and 1.0 are equal; a text never
// equals a number; null equals null. Arrays and objects compare structurally.
bool numeric_equal(const Value& a, const Value& b);

}  // namespace webproxy
