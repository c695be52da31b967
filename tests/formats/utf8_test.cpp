#include "formats/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace webproxy {
namespace {

struct Utf8Case {
    std::string bytes;
    bool valid;
};

const Utf8Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xA1", true},  // 2-, 3- and 4-byte forms
        {"\xEF\xBF\xBF", true},                                     // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},                                 // U+10FFFF, the last code point
        {std::string("nul\0inside", 10), true},
        {"\x80", false},              // continuation byte alone
        {"\xC3", false},              // cut short at the end
        {"\xE2\x82", false},          // cut short at the end
        {"\xC3(", false},             // not followed by a continuation byte
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong '/'
        {"\xF0\x80\x80\xAF", false},  // overlong '/'
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
};

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// A text in two pieces, cut anywhere, gets the same verdict as the whole.
TEST(Utf8Stream, CutAnywhereAgreesWithTheWhole) {
    for (const auto& c : cases)
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            Utf8Stream stream;
            const bool valid = stream.add(c.bytes.substr(0, cut)) && stream.add(c.bytes.substr(cut)) &&
                               stream.at_character_end();
            EXPECT_EQ(valid, c.valid) << testing::PrintToString(c.bytes) << " cut at " << cut;
        }
}

// The beginning of a character is refused as soon as it cannot become a valid one.
TEST(Utf8Stream, FailsAtTheFirstImpossibleByte) {
    const Utf8Case beginnings[] = {
        {"\xF0\x9F\x93", true}, {"\xE2\x82", true}, {"ok \xC3", true},
        {"\xC1", false},        // overlong whatever follows
        {"\xE0\x80", false},     // overlong
        {"\xED\xA0", false},     // surrogate
        {"\xF4\x90", false},     // above U+10FFFF
        {"\xF5", false},
        {"\xF0\x9F(", false},
    };
    for (const auto& c : beginnings) {
        Utf8Stream stream;
        EXPECT_EQ(stream.add(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        if (c.valid) {
            EXPECT_FALSE(stream.at_character_end());
        }
    }
}

}  // namespace
}  // namespace webproxy
