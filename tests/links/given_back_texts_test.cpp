#include "links/given_back_texts.hpp"

#include <gtest/gtest.h>

namespace webproxy {
namespace {

// A text given back goes only to a front end that has not been handed a text
// queued after it, earliest first.
TEST(GivenBackTexts, GoOnlyWhereQueueOrderAllowsEarliestFirst) {
    GivenBackTexts texts;
    texts.add({7, "seven"});
    texts.add({3, "three"});
    texts.add({5, "five"});
    EXPECT_EQ(texts.take_after(7), std::nullopt);  // a front end already handed text 7
    const auto next = texts.take_after(4);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->number, 5u);
    EXPECT_EQ(next->text, "five");
    EXPECT_EQ(texts.take_after(0)->text, "three");
    EXPECT_EQ(texts.take_after(0)->text, "seven");
    EXPECT_TRUE(texts.empty());
}

}  // namespace
}  // namespace webproxy
