/*
 * Finds one named parameter in a request target's query and decodes its value. The query, from the
 * first '?' up to any '#', is split at '&' and '=' before anything is decoded, so an encoded
 * separator stays part of its name or value. No state is kept between calls.
 */
#include "monitoring/query_text.hpp"

#include <algorithm>

namespace webproxy {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '+') {
            out += ' ';
        } else if (text[k] != '%') {
            out += text[k];
        } else {
            // Both digits must lie inside the text: for "%3A" k + 2 is 2, below the size of 3,
            // while "%3" is refused.
            if (k + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit(text[k + 1]);
            const int low = hex_digit(text[k + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            k += 2;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        const std::size_t equals = std::min(pair.find('='), pair.size());
        // A malformed name decodes to nothing, which equals no string, so its pair is passed over;
        // a malformed value in the matching pair ends the search with nothing.
        if (percent_decoded(pair.substr(0, equals)) == std::string(name))
            return percent_decoded(equals < pair.size() ? pair.substr(equals + 1) : std::string_view());
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return std::nullopt;
}

}  // namespace webproxy
