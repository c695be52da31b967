/*
 * Stores JSON values and copies, compares, measures and hands them out by kind. In a Value, kind_
 * tells which member of the union u_ is live, so accessors check it before they touch the union
 * and throw JsonError on a mismatch. Texts are shared between copies, while arrays and objects are
 * copied in depth. An Object keeps its members in one heap block, a header followed by the members
 * in order, and has no block while nothing was reserved. Null pointers stand for empty contents,
 * which the reading accessors turn into shared empty constants.
 */
#include "formats/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace webproxy {

namespace {

// Being noreturn, it lets accessors end in a call to it without a return statement after it.
[[noreturn]] void kind_error(const Value& v, const char* wanted) {
    throw JsonError(std::string("expected ") + wanted + ", got " + v.kind_name());
}

}  // namespace

// One block of the exact size is reserved first, so appending does not grow it. The names are
// already distinct in other, so no search for duplicates is needed.
Object::Object(const Object& other) {
    reserve(other.size());
    for (const Member& m : other) append_new(m.first, m.second);
}

// The copy is finished before this object changes: a copy that throws leaves it as it was, and
// other may be a value held inside it.
Object& Object::operator=(const Object& other) {
    if (this != &other) *this = Object(other);
    return *this;
}

Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        // other may live inside this object: take it out before this is cleared.
        Header* taken = std::exchange(other.block_, nullptr);
        clear();
        block_ = taken;
    }
    return *this;
}

void Object::clear() noexcept {
    if (!block_) return;
    std::destroy_n(members(), block_->size);
    ::operator delete(block_);
    // Resetting the pointer makes a second clear harmless and leaves an empty object that can be
    // filled again.
    block_ = nullptr;
}

// Grows to exactly n, with no spare room added, and never shrinks. The new block is allocated
// before the old one is touched, so a failed allocation loses nothing. Growth moves the members,
// so pointers and references from find, at and set no longer hold afterwards.
void Object::reserve(std::size_t n) {
    const std::size_t capacity = block_ ? block_->capacity : 0;
    if (n <= capacity) return;
    // The header keeps the capacity in 32 bits; a larger n would be cut short by the cast below.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("object with too many members");
    auto* grown = static_cast<Header*>(::operator new(sizeof(Header) + n * sizeof(Member)));
    grown->size = 0;
    grown->capacity = static_cast<std::uint32_t>(n);
    if (block_) {
        // Members move without throwing: no member is lost on the way.
        std::uninitialized_move_n(members(), block_->size,
                                  std::launder(reinterpret_cast<Member*>(reinterpret_cast<std::byte*>(grown) + sizeof(Header))));
        grown->size = block_->size;
    }
    // Destroys the moved-from members and frees the old block. This has to come after the move and
    // before block_ is replaced, or the new block would be the one freed.
    clear();
    block_ = grown;
}

namespace {

// Sizes and first letters tell most member names apart without a call to
// compare the characters.
bool same_name(const std::string& name, std::string_view key) {
    // The test for an empty key comes before the first letters are read, since an empty view has
    // no key[0].
    return name.size() == key.size() && (key.empty() || (name[0] == key[0] && std::string_view(name) == key));
}

}  // namespace

const Value* Object::find(std::string_view key) const {
    for (const auto& m : *this)
        if (same_name(m.first, key)) return &m.second;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : *this)
        if (same_name(m.first, key)) return &m.second;
    return nullptr;
}

const Value& Object::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw JsonError("missing member '" + std::string(key) + "'");
}

// A known name keeps its place and its stored key, and only the value is replaced; a new name goes
// to the end.
Value& Object::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return *v;
    }
    return append_new(std::move(key), std::move(value));
}

// Members are compared in order, so {"a":1,"b":2} and {"b":2,"a":1} are not equal.
bool Object::operator==(const Object& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

// An array without capacity is held as a null pointer and costs no allocation; an empty one with
// reserved room is kept with that room.
Value::Value(Array a) : kind_(Kind::Array) { u_.a = a.capacity() ? new Array(std::move(a)) : nullptr; }

// What fits the signed range becomes Int, and UInt starts at 2^63. A number thus has one kind
// whichever way it came, which equality by kind relies on.
Value::Value(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind_ = Kind::Int;
        u_.i = static_cast<std::int64_t>(u);
    } else {
        kind_ = Kind::UInt;
        u_.u = u;
    }
}

namespace {

// What a value whose text, big integer or array was moved away holds.
const std::string empty_text;
const BigInteger empty_big_integer;
const Array empty_array;

template <typename T>
T* copy_of(const T* p) {
    return p ? new T(*p) : nullptr;
}

}  // namespace

namespace {

// The capacity of an empty string is what fits inside the string object; only a larger one means a
// heap buffer, which has one more byte for the closing NUL.
std::size_t text_heap_bytes(const std::string& text) {
    return text.capacity() > std::string().capacity() ? allocation_bytes(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t Object::block_bytes(std::size_t n) { return allocation_bytes(sizeof(Header) + n * sizeof(Member)); }

// Counts the block by its capacity, not its size, so reserved but unused places are included.
std::size_t Object::heap_bytes() const {
    if (!block_) return 0;
    std::size_t bytes = block_bytes(block_->capacity);
    for (const Member& m : *this) bytes += text_heap_bytes(m.first) + m.second.heap_bytes();
    return bytes;
}

// Each value that shares a text counts it whole, so the sum over several copies can exceed the
// memory really taken.
std::size_t Value::heap_bytes_held() const {
    switch (kind_) {
    case Kind::BigInt: return u_.big ? allocation_bytes(sizeof(BigInteger)) + text_heap_bytes(u_.big->digits) : 0;
    case Kind::String:
    case Kind::Written: return u_.s ? allocation_bytes(sizeof(SharedText)) + text_heap_bytes(u_.s->text) : 0;
    case Kind::Array: {
        if (!u_.a) return 0;
        std::size_t bytes = allocation_bytes(sizeof(Array)) + allocation_bytes(u_.a->capacity() * sizeof(Value));
        for (const Value& v : *u_.a) bytes += v.heap_bytes();
        return bytes;
    }
    case Kind::Object: return u_.o.heap_bytes();
    case Kind::Null:
    case Kind::Bool:
    case Kind::Int:
    case Kind::UInt:
    case Kind::Real: break;
    }
    return 0;
}

Value::Value(const Value& other) : kind_(other.kind_) {
    switch (kind_) {
    case Kind::BigInt: u_.big = copy_of(other.u_.big); break;
    case Kind::String:
    case Kind::Written: u_.s = SharedText::share(other.u_.s); break;
    case Kind::Array: u_.a = copy_of(other.u_.a); break;
    // No Object lives in the union yet, so it is constructed in place; assigning would read an
    // indeterminate block pointer.
    case Kind::Object: new (&u_.o) Object(other.u_.o); break;
    case Kind::Bool: u_.b = other.u_.b; break;
    case Kind::Int: u_.i = other.u_.i; break;
    case Kind::UInt: u_.u = other.u_.u; break;
    case Kind::Real: u_.d = other.u_.d; break;
    case Kind::Null: break;
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

// Strict equality: the kinds must match, so the integer 1 differs from the real 1.0, and a NaN
// differs even from itself. Use numeric_equal to compare across number kinds.
bool Value::operator==(const Value& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return u_.b == other.u_.b;
    case Kind::Int: return u_.i == other.u_.i;
    case Kind::UInt: return u_.u == other.u_.u;
    case Kind::Real: return u_.d == other.u_.d;
    case Kind::BigInt: return as_big_integer() == other.as_big_integer();
    case Kind::String: return as_string() == other.as_string();
    case Kind::Array: return as_array() == other.as_array();
    case Kind::Object: return u_.o == other.u_.o;
    case Kind::Written: return written_text() == other.written_text();
    }
    return false;
}

bool Value::as_bool() const {
    if (!is_bool()) kind_error(*this, "boolean");
    return u_.b;
}

std::int64_t Value::as_int64() const {
    if (kind() == Kind::Int) return u_.i;
    // Reached by UInt and BigInt: an integer, but one that this type cannot hold, hence a
    // different error from that of a wrong kind.
    if (is_integer()) throw JsonError("integer out of 64-bit signed range");
    kind_error(*this, "integer");
}

std::uint64_t Value::as_uint64() const {
    if (kind() == Kind::UInt) return u_.u;
    if (kind() == Kind::Int && u_.i >= 0)
        return static_cast<std::uint64_t>(u_.i);
    if (is_integer()) throw JsonError("integer out of 64-bit unsigned range");
    kind_error(*this, "integer");
}

const BigInteger& Value::as_big_integer() const {
    if (kind() != Kind::BigInt) kind_error(*this, "big integer");
    return u_.big ? *u_.big : empty_big_integer;
}

double Value::as_real() const {
    if (!is_real()) kind_error(*this, "real");
    return u_.d;
}

// Large integers are rounded: 9007199254740993 (2^53 + 1) gives 9007199254740992. A big integer
// beyond the double range gives an infinity.
double Value::as_double() const {
    switch (kind()) {
    case Kind::Int: return static_cast<double>(u_.i);
    case Kind::UInt: return static_cast<double>(u_.u);
    case Kind::BigInt: return std::strtod(as_big_integer().digits.c_str(), nullptr);
    case Kind::Real: return u_.d;
    default: kind_error(*this, "number");
    }
}

const std::string& Value::as_string() const {
    if (!is_string()) kind_error(*this, "text");
    return u_.s ? u_.s->text : empty_text;
}

const Array& Value::as_array() const {
    if (!is_array()) kind_error(*this, "array");
    return u_.a ? *u_.a : empty_array;
}

Array& Value::as_array() {
    if (!is_array()) kind_error(*this, "array");
    // The shared empty array must not be handed out for writing, so the value gets an array of its
    // own here.
    if (!u_.a) u_.a = new Array;
    return *u_.a;
}

const Object& Value::as_object() const {
    if (!is_object()) kind_error(*this, "object");
    return u_.o;
}

Object& Value::as_object() {
    if (!is_object()) kind_error(*this, "object");
    return u_.o;
}

const std::string& Value::written_text() const {
    if (!is_written()) kind_error(*this, "written value");
    return u_.s ? u_.s->text : empty_text;
}

const Value& Value::operator[](std::string_view key) const { return as_object().at(key); }

const char* Value::kind_name() const {
    switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    case Kind::UInt:
    case Kind::BigInt: return "integer";
    case Kind::Real: return "real";
    case Kind::String: return "text";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    // The kept text begins with the value's own bracket, which tells an array from an object.
    case Kind::Written:
        return written_text().starts_with('[') ? "array kept as packet text" : "object kept as packet text";
    }
    return "?";
}

namespace {

bool numeric_like(const Value& v) { return v.is_number() || v.is_bool(); }

}  // namespace

// Compares by numeric value across kinds, with true as 1 and false as 0, and goes into arrays
// element by element. Objects fall to the strict comparison at the end, so {"a":1} and {"a":1.0}
// differ although [1] and [1.0] are equal.
bool numeric_equal(const Value& a, const Value& b) {
    if (numeric_like(a) && numeric_like(b)) {
        // For 2^53 + 1 against the real 2^53, x and y are equal after rounding, but casting y back
        // gives 2^53 and the answer is false. The range tests come before the casts because
        // casting a real outside the integer type's range is undefined.
        if (a.is_bool() || b.is_bool() || a.is_real() || b.is_real()) {
            const double x = a.is_bool() ? (a.as_bool() ? 1.0 : 0.0) : a.as_double();
            const double y = b.is_bool() ? (b.as_bool() ? 1.0 : 0.0) : b.as_double();
            // Integers beyond 2^53 only equal a real when the real is exactly that integer.
            if (a.is_integer() && b.is_real() && a.kind() != Value::Kind::BigInt)
                return std::isfinite(y) && y == std::trunc(y) && x == y &&
                       (a.kind() == Value::Kind::Int
                            ? (y >= -9.2233720368547758e18 && y < 9.2233720368547758e18 &&
                               static_cast<std::int64_t>(y) == a.as_int64())
                            : (y >= 0 && y < 1.8446744073709552e19 && static_cast<std::uint64_t>(y) == a.as_uint64()));
            // Swapped so that the integer comes first and meets the exact test above. The second
            // call cannot swap again, as its b is a real.
            if (b.is_integer() && a.is_real()) return numeric_equal(b, a);
            return x == y;
        }
        return a == b;  // integer vs integer: same representation for the same value
    }
    if (a.is_array() && b.is_array()) {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!numeric_equal(x[i], y[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace webproxy
