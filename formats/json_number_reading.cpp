/*
 * Rewrites a JSON text for another pass of the tokenizer, in one scan that copies strings whole,
 * swaps some numbers for a zero and passes other characters through. The views put in wide point
 * into the given text, which must outlive them, while their offsets count in the rewritten text,
 * where the handler compares them with the tokenizer's position. They are added in rising order,
 * as the handler expects.
 */
#include "formats/json_number_reading.hpp"

#include <algorithm>

#include "formats/common_numbers.hpp"

namespace webproxy::json_reading {

namespace {

// The end of the well-formed number that starts at p, or p when none does.
std::size_t number_end(std::string_view text, std::size_t p) {
    std::size_t q = p;
    if (q < text.size() && text[q] == '-') ++q;
    if (q == text.size() || !is_digit(text[q])) return p;
    if (text[q] == '0') ++q;
    else while (q < text.size() && is_digit(text[q])) ++q;
    // A dot counts only with a digit behind it: of "1.x" just "1" is taken, and the dot is copied
    // as an ordinary character.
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

}  // namespace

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
            // Taken before the zero is appended, the size is the zero's own offset: [1e400,2e500]
            // becomes [0,0] with offsets 1 and 3.
            wide.push_back({out.size(), number});
            out += '0';
        } else {
            out.append(number);
        }
        p = end;
    }
    return out;
}

}  // namespace webproxy::json_reading
