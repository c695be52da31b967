// Writer round trip: whatever the JSON reader accepts, the packet writer writes
// as one line of ASCII that the reader accepts again, giving an equal value,
// and writing that value again gives the same text. Read with the document
// kept written (as the router reads AoA samples), it gives that text too.
//
// Equal means: same kind and same value everywhere, members in the same
// order; integers (64-bit or longer) exactly; reals by their bits, so that
// -0.0 stays apart from 0.0, except that any NaN equals any NaN (the text NaN
// carries no payload).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace {

using webproxy::Value;

bool same_real(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Value::Kind::Real: return same_real(a.as_real(), b.as_real());
    case Value::Kind::Array: {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same_value(x[i], y[i])) return false;
        return true;
    }
    case Value::Kind::Object: {
        const auto& x = a.as_object();
        const auto& y = b.as_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !same_value(i->second, j->second)) return false;
        return true;
    }
    default: return a == b;
    }
}

bool is_one_ascii_line(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value original;
    try {
        original = webproxy::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const webproxy::JsonParseError&) {
        return 0;
    }
    const std::string text = webproxy::to_packet_text(original);
    if (!is_one_ascii_line(text)) std::abort();
    const Value again = webproxy::parse_json(text);  // an exception here is a fault too
    if (!same_value(original, again)) std::abort();
    if (webproxy::to_packet_text(again) != text) std::abort();
    // Kept written while it is read, the document gives the same text.
    const Value written = webproxy::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), {});
    if (webproxy::to_packet_text(written) != text) std::abort();
    return 0;
}
