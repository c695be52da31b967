/*
 * Hashes and compares JSON values by numeric value, for use as keys of an unordered map. Numbers
 * of each kind are hashed through their double value, so that 1 and 1.0 land together and the
 * equality test can then join them.
 */
#include "processing/value_keyed_map.hpp"

#include <cmath>
#include <functional>
#include <string>


namespace webproxy {

namespace {

bool is_nan_key(const Value& v) { return v.is_real() && std::isnan(v.as_real()); }

}  // namespace

std::size_t ValueKeyHash::operator()(const Value& key) const {
    switch (key.kind()) {
    case Value::Kind::Null: return 0x6e756c6cU;
    case Value::Kind::Bool: return std::hash<double>{}(key.as_bool() ? 1.0 : 0.0);
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::BigInt:
    case Value::Kind::Real: {
        const double d = key.as_double();
        // NaN has many bit patterns; one fixed hash lets ValueKeyEqual bring them all together.
        if (std::isnan(d)) return 0x4e614eU;
        return std::hash<double>{}(d + 0.0);  // -0.0 and 0.0 are one key
    }
    case Value::Kind::String: return std::hash<std::string>{}(key.as_string()) ^ 0x5bd1e995U;
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Written: break;
    }
    throw JsonError(std::string("an ") + key.kind_name() + " cannot be a key");
}

bool ValueKeyEqual::operator()(const Value& a, const Value& b) const {
    return numeric_equal(a, b) || (is_nan_key(a) && is_nan_key(b));
}

}  // namespace webproxy
