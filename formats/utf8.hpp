#pragma once
// UTF-8 validity: what may be passed on as text.

#include <array>
#include <cstddef>
#include <string_view>

namespace webproxy {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes of the character that begins at `at` (below text.size()): a
// well-formed UTF-8 sequence, else the one byte, which begins none.
std::size_t character_at(std::string_view text, std::size_t at);

// The same test for a text that arrives in pieces, failing as early as it
// can: each piece is checked as it comes, and a character cut at the end of
// one is checked as far as it goes (no beginning of a valid character is
// refused, nothing that cannot begin one is let through).
class Utf8Stream {
public:
    // False once the text so far cannot begin valid UTF-8.
    bool add(std::string_view piece);
    // True when the text so far ends with a whole character.
    bool at_character_end() const { return cut_size_ == 0; }
    void reset() { cut_size_ = 0; }

private:
    bool complete_cut_character(std::string_view& piece);

    std::array<char, 4> cut_{};  // the beginning of a character cut at the end of the last piece
    std::size_t cut_size_ = 0;
};

}  // namespace webproxy
