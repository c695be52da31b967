/*
 * Appends JSON to one string as the calls arrive, keeping a stack of flags, one per open
 * container, that tells whether a comma is due. Values, keys and opening brackets pass through
 * separate() before they write. Calls must nest properly, since nothing here checks the order.
 */
#include "tools/common/json_text.hpp"

#include <charconv>

#include "formats/json_writer.hpp"
#include "formats/number_text.hpp"

namespace webproxy::tools {

// A value right after its key gets no comma, because key() already placed one before the name.
// Otherwise the first item in a container only sets the flag, and later ones write ", ". At top
// level the stack is empty and nothing is written.
void JsonText::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_ += ", ";
        has_items_.back() = true;
    }
}

JsonText& JsonText::begin_object() {
    separate();
    out_ += '{';
    has_items_.push_back(false);
    return *this;
}

JsonText& JsonText::end_object() {
    out_ += '}';
    // Needs a matching begin_object(): popping an empty stack is undefined.
    has_items_.pop_back();
    return *this;
}

JsonText& JsonText::begin_array() {
    separate();
    out_ += '[';
    has_items_.push_back(false);
    return *this;
}

JsonText& JsonText::end_array() {
    out_ += ']';
    has_items_.pop_back();
    return *this;
}

JsonText& JsonText::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

JsonText& JsonText::value(std::string_view text) {
    separate();
    append_json_string(out_, text);
    return *this;
}

JsonText& JsonText::value(std::int64_t number) {
    separate();
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, end);
    return *this;
}

JsonText& JsonText::value(double number) {
    separate();
    append_number_text(out_, number);
    return *this;
}

JsonText& JsonText::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonText& JsonText::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonText& JsonText::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

}  // namespace webproxy::tools
