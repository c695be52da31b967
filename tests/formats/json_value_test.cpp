// The value type's copying, moving and assignment, including assignment of a
// value that lives inside the target.

#include <gtest/gtest.h>

#include <string>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace webproxy {
namespace {

TEST(ValueType, CopiesAreDeepAndEqual) {
    const Value original = parse_json(R"({"a": [1, 2.5, "long text beyond the small buffer", null], "b": {"c": true}})");
    Value copy = original;
    EXPECT_EQ(copy, original);
    copy.as_object().find("a")->as_array().push_back(Value(3));
    EXPECT_FALSE(copy == original);
    EXPECT_EQ(to_packet_text(original),
              R"({"a": [1, 2.5, "long text beyond the small buffer", null], "b": {"c": true}})");
}

TEST(ValueType, AssignsAValueHeldInsideItself) {
    Value v = parse_json(R"([[{"x": "a text long enough to live on the heap"}], 2])");
    v = std::move(v.as_array()[0]);
    EXPECT_EQ(to_packet_text(v), R"([{"x": "a text long enough to live on the heap"}])");
    v = v.as_array()[0];
    EXPECT_EQ(to_packet_text(v), R"({"x": "a text long enough to live on the heap"})");
    v = Value(BigInteger{"123456789012345678901234567890"});
    EXPECT_EQ(v.as_big_integer().digits, "123456789012345678901234567890");
    v = 1.5;
    EXPECT_EQ(v.as_real(), 1.5);
}

TEST(ValueType, KindsStayApartInEquality) {
    EXPECT_FALSE(Value(1) == Value(1.0));
    EXPECT_FALSE(Value(1) == Value(true));
    EXPECT_FALSE(Value("1") == Value(1));
    EXPECT_EQ(Value(std::uint64_t{5}), Value(5));  // small unsigned values are plain integers
    EXPECT_FALSE(Value() == Value(Array{}));
    EXPECT_TRUE(numeric_equal(Value(1), Value(1.0)));
}

}  // namespace
}  // namespace webproxy
