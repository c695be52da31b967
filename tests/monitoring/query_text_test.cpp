/*
 * Checks how a named parameter is read out of a request target, with one table of targets whose
 * expected result is either the decoded text or nothing.
 */
#include "monitoring/query_text.hpp"

#include <gtest/gtest.h>

namespace webproxy {
namespace {

TEST(QueryParameter, DecodedValueOrNothing) {
    struct Case {
        const char* target;
        std::optional<std::string> expected;
    };
    // Present but empty differs from absent: both identifier= and a bare identifier give an empty
    // text, while a cut or non-hex escape such as %4 gives nothing.
    const Case cases[] = {
        {"/device?identifier=01%3AAB%3A23", "01:AB:23"},
        {"/device?x=1&identifier=a+b%20c&identifier=second", "a b c"},
        {"/device?identifier=%3Cscript%3E", "<script>"},
        {"/device?identifier=%C3%A9#frag", "\xc3\xa9"},
        {"/device?identifier=", ""},
        {"/device?identifier", ""},
        {"/device?id%65ntifier=x", "x"},
        {"/device", std::nullopt},
        {"/device?identifiers=x", std::nullopt},
        {"/device?identifier=%4", std::nullopt},
        {"/device?identifier=%zz", std::nullopt},
        {"/device?identifier=%", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(query_parameter(c.target, "identifier"), c.expected) << c.target;
}

}  // namespace
}  // namespace webproxy
