#pragma once
// The JSON value type of the proxy: keeps integers apart from reals (by the
// written form), keeps object members in the order they were read, and lets a
// later duplicate member replace the earlier one in place. A value takes 16
// bytes and an object member 48, which keeps a read document within a few
// times the size of its text.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <new>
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

// Members live in one heap block (a count, a capacity, then the members), so
// that an object costs one allocation and the value holding it a pointer.
class Object {
public:
    using Member = std::pair<std::string, Value>;
    using const_iterator = const Member*;
    using iterator = Member*;

    Object() noexcept = default;
    Object(const Object& other);
    Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    // Inline for the many objects that a move has emptied.
    ~Object() {
        if (block_) clear();
    }

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The member's value; JsonError naming the key when absent.
    const Value& at(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Adds the member at the end, or replaces the value of an existing one where it stands.
    Value& set(std::string key, Value value);
    // Adds the member at the end without looking for one of the same name:
    // only for a key that the caller knows to be new.
    Value& append_new(std::string key, Value value);
    // The same, with the key made in place from its characters.
    Value& append_new(std::string_view key, Value&& value);

    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    // What the members take from the heap, as Value::heap_bytes.
    std::size_t heap_bytes() const;
    // Room for n members in all; the reader gives the exact count.
    void reserve(std::size_t n);
    // What the members' block of an object with room for n members takes
    // from the heap, as heap_bytes counts it.
    static std::size_t block_bytes(std::size_t n);
    // Defined after Value, which must be complete first.
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    bool operator==(const Object& other) const;

private:
    struct Header {
        std::uint32_t size;
        std::uint32_t capacity;
    };

    Member* members() const;
    // Where the next member goes, with room made for it.
    Member* free_slot();
    void clear() noexcept;

    Header* block_ = nullptr;
};

class Value {
public:
    // Written: an array or object kept as its packet text (see written()), a
    // kind of its own.
    enum class Kind : unsigned char { Null, Bool, Int, UInt, BigInt, Real, String, Array, Object, Written };

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
    Value(int i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(std::int64_t i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(std::uint64_t u);  // stored as Int when it fits
    Value(double d) noexcept : kind_(Kind::Real) { u_.d = d; }
    Value(BigInteger big) : kind_(Kind::BigInt) { u_.big = new BigInteger(std::move(big)); }
    Value(const char* s) : kind_(Kind::String) { u_.s = new SharedText(s); }
    Value(std::string s) : kind_(Kind::String) { u_.s = new SharedText(std::move(s)); }
    Value(std::string_view s) : kind_(Kind::String) { u_.s = new SharedText(s); }
    Value(webproxy::Array a);
    Value(webproxy::Object o) noexcept : kind_(Kind::Object) { new (&u_.o) webproxy::Object(std::move(o)); }
    // An array or object that only passes through, kept as the packet text
    // that the writer would make of it (the reader makes these on request,
    // so that such values are not built only to be written again). The writer
    // copies the text; reading the text back (parse_json) gives the value
    // itself. It is neither an array nor an object to the accessors.
    static Value written(std::string packet_text) {
        Value v;
        v.kind_ = Kind::Written;
        v.u_.s = new SharedText(std::move(packet_text));
        return v;
    }

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    // Int, UInt or BigInt: written without fraction or exponent.
    bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::BigInt; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_number() const { return is_integer() || is_real(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_written() const { return kind() == Kind::Written; }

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
    const std::string& written_text() const;  // Written only

    // Member of an object value; JsonError when this is not an object or the key is absent.
    const Value& operator[](std::string_view key) const;

    // Name of the kind, for error messages ("integer", "real", "text", ...).
    const char* kind_name() const;

    // About what the value takes from the heap beyond its own 16 bytes, with
    // the allocator's bookkeeping: for keeping stored values within a budget
    // without a walk of everything stored. A text that copies share counts
    // whole for each copy.
    std::size_t heap_bytes() const { return holds_heap() ? heap_bytes_held() : 0; }

    // Structural equality: same kind and same value (1 and 1.0 differ here;
    // see numeric_equal for comparison by value). A written value equals a
    // written value of the same text, never a built array or object: read
    // its text back to compare it with one.
    bool operator==(const Value& other) const;

private:
    // A tagged union of 8 bytes rather than std::variant: values are moved a
    // great deal while a document is read, and a switch here is inlined where
    // the variant's visitation is not. Texts, big integers and arrays live on
    // the heap behind a pointer, so that a value takes 16 bytes (numbers are
    // by far the most common values). A null pointer stands for an empty
    // text, big integer or array: what a move leaves behind.
    // A text that copies of a value share: texts never change once made, and
    // a copy (a tone's status into the tone table, a row into the subset)
    // then costs a count instead of two allocations. The count is atomic
    // because capture writers hold copies on their own threads.
    struct SharedText {
        template <class Text>
        explicit SharedText(Text&& t) : text(std::forward<Text>(t)) {}
        static SharedText* share(SharedText* shared) noexcept {
            if (shared) shared->copies.fetch_add(1, std::memory_order_relaxed);
            return shared;
        }
        static void release(SharedText* shared) noexcept {
            if (shared && shared->copies.fetch_sub(1, std::memory_order_acq_rel) == 0) delete shared;
        }
        std::atomic<std::uint32_t> copies{0};  // besides the first
        std::string text;
    };

    union Storage {
        // Zeroed, so that no compiler sees a read of uninitialised bytes in
        // the branches of a switch on the kind that a given value never takes.
        Storage() noexcept : u(0) {}
        ~Storage() {}
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double d;
        BigInteger* big;
        SharedText* s;  // String and Written
        webproxy::Array* a;
        webproxy::Object o;
    };

    bool holds_heap() const {
        return kind_ == Kind::BigInt || kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object ||
               kind_ == Kind::Written;
    }
    std::size_t heap_bytes_held() const;
    void construct_from(Value&& other) noexcept;
    void destroy() noexcept;

    Storage u_;
    Kind kind_ = Kind::Null;
};

inline void Value::construct_from(Value&& other) noexcept {
    kind_ = other.kind_;
    switch (kind_) {
    case Kind::BigInt: u_.big = std::exchange(other.u_.big, nullptr); break;
    case Kind::String:
    case Kind::Written: u_.s = std::exchange(other.u_.s, nullptr); break;
    case Kind::Array: u_.a = std::exchange(other.u_.a, nullptr); break;
    case Kind::Object: new (&u_.o) webproxy::Object(std::move(other.u_.o)); break;
    case Kind::Bool: u_.b = other.u_.b; break;
    case Kind::Int: u_.i = other.u_.i; break;
    case Kind::UInt: u_.u = other.u_.u; break;
    case Kind::Real: u_.d = other.u_.d; break;
    case Kind::Null: break;
    }
}

inline void Value::destroy() noexcept {
    switch (kind_) {
    case Kind::BigInt: delete u_.big; break;
    case Kind::String:
    case Kind::Written: SharedText::release(u_.s); break;
    case Kind::Array: delete u_.a; break;
    case Kind::Object: u_.o.~Object(); break;
    default: break;
    }
}

inline Value::Value(Value&& other) noexcept { construct_from(std::move(other)); }

inline Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // other may live inside this value: take it out before this is destroyed.
        Value taken(std::move(other));
        destroy();
        construct_from(std::move(taken));
    }
    return *this;
}

inline Value::~Value() { destroy(); }

inline Object::Member* Object::members() const {
    static_assert(sizeof(Header) % alignof(Member) == 0);
    return block_ ? std::launder(reinterpret_cast<Member*>(reinterpret_cast<std::byte*>(block_) + sizeof(Header)))
                  : nullptr;
}

inline Object::const_iterator Object::begin() const { return members(); }
inline Object::const_iterator Object::end() const { return block_ ? members() + block_->size : nullptr; }
inline Object::iterator Object::begin() { return members(); }
inline Object::iterator Object::end() { return block_ ? members() + block_->size : nullptr; }

inline Object::Member* Object::free_slot() {
    if (size() == (block_ ? block_->capacity : 0)) reserve(size() < 4 ? 4 : 2 * size());
    return members() + block_->size;
}

inline Value& Object::append_new(std::string key, Value value) {
    Member* slot = new (free_slot()) Member(std::move(key), std::move(value));
    ++block_->size;
    return slot->second;
}

inline Value& Object::append_new(std::string_view key, Value&& value) {
    Member* slot = new (free_slot())
        Member(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
    ++block_->size;
    return slot->second;
}

// What the allocator takes for a block of n bytes: its bookkeeping word
// included, rounded up to its 16-byte steps, 32 bytes at least.
constexpr std::size_t allocation_bytes(std::size_t n) {
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// Comparison by value as the processing needs it: numbers (and booleans, as
// 0 and 1) compare by numeric value, so 1 and 1.0 are equal; a text never
// equals a number; null equals null. Arrays and objects compare structurally,
// written values by their text.
bool numeric_equal(const Value& a, const Value& b);

}  // namespace webproxy
