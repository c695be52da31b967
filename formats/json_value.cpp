#include "formats/json_value.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace webproxy {

namespace {

[[noreturn]] void kind_error(const Value& v, const char* wanted) {
    throw JsonError(std::string("expected ") + wanted + ", got " + v.kind_name());
}

}  // namespace

const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

const Value& Object::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw JsonError("missing member '" + std::string(key) + "'");
}

Value& Object::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return *v;
    }
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value::Value(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind_ = Kind::Int;
        u_.i = static_cast<std::int64_t>(u);
    } else {
        kind_ = Kind::UInt;
        u_.u = u;
    }
}

Value::Value(const Value& other) : kind_(other.kind_) {
    switch (kind_) {
    case Kind::BigInt: new (&u_.big) BigInteger(other.u_.big); break;
    case Kind::String: new (&u_.s) std::string(other.u_.s); break;
    case Kind::Array: new (&u_.a) Array(other.u_.a); break;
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

bool Value::operator==(const Value& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return u_.b == other.u_.b;
    case Kind::Int: return u_.i == other.u_.i;
    case Kind::UInt: return u_.u == other.u_.u;
    case Kind::Real: return u_.d == other.u_.d;
    case Kind::BigInt: return u_.big == other.u_.big;
    case Kind::String: return u_.s == other.u_.s;
    case Kind::Array: return u_.a == other.u_.a;
    case Kind::Object: return u_.o == other.u_.o;
    }
    return false;
}

bool Value::as_bool() const {
    if (!is_bool()) kind_error(*this, "boolean");
    return u_.b;
}

std::int64_t Value::as_int64() const {
    if (kind() == Kind::Int) return u_.i;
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
    return u_.big;
}

double Value::as_real() const {
    if (!is_real()) kind_error(*this, "real");
    return u_.d;
}

double Value::as_double() const {
    switch (kind()) {
    case Kind::Int: return static_cast<double>(u_.i);
    case Kind::UInt: return static_cast<double>(u_.u);
    case Kind::BigInt: return std::strtod(u_.big.digits.c_str(), nullptr);
    case Kind::Real: return u_.d;
    default: kind_error(*this, "number");
    }
}

const std::string& Value::as_string() const {
    if (!is_string()) kind_error(*this, "text");
    return u_.s;
}

const Array& Value::as_array() const {
    if (!is_array()) kind_error(*this, "array");
    return u_.a;
}

Array& Value::as_array() {
    if (!is_array()) kind_error(*this, "array");
    return u_.a;
}

const Object& Value::as_object() const {
    if (!is_object()) kind_error(*this, "object");
    return u_.o;
}

Object& Value::as_object() {
    if (!is_object()) kind_error(*this, "object");
    return u_.o;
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
    }
    return "?";
}

namespace {

bool numeric_like(const Value& v) { return v.is_number() || v.is_bool(); }

}  // namespace

bool numeric_equal(const Value& a, const Value& b) {
    if (numeric_like(a) && numeric_like(b)) {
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
