#pragma once
// Builds JSON text straight into a string, for the peers' messages: much
// cheaper than building a value tree first, which matters when the simulator
// runs at full speed. Separators are ", " and ": " as in the proxy's packets;
// reals use the number text form, so 12.0 stays a real.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webproxy::tools {

class JsonText {
public:
    JsonText& begin_object();
    JsonText& end_object();
    JsonText& begin_array();
    JsonText& end_array();
    // Member name inside an object; the value follows.
    JsonText& key(std::string_view name);
    JsonText& value(std::string_view text);
    JsonText& value(const char* text) { return value(std::string_view(text)); }
    JsonText& value(std::int64_t number);
    JsonText& value(int number) { return value(static_cast<std::int64_t>(number)); }
    JsonText& value(double number);
    JsonText& value(bool flag);
    JsonText& null();
    // Already-written JSON text as the next value.
    JsonText& raw(std::string_view json);

    // A member holding a count.
    JsonText& count(std::string_view name, std::uint64_t v) { return member(name, static_cast<std::int64_t>(v)); }

    template <class T>
    JsonText& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void separate();

    std::string out_;
    std::vector<bool> has_items_;  // one per open object or array
    bool after_key_ = false;
};

}  // namespace webproxy::tools
