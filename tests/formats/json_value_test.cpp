// The value type's copying, moving and assignment, including assignment of a
// value that lives inside the target; what a move leaves behind; and objects
// that grow. The heap a read document holds is shown by formats_bench.

#include <gtest/gtest.h>

#include <string>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace webproxy {
namespace {

// Builds values with the reader or straight from constructors, copies, moves or assigns them, then
// checks mostly the text that to_packet_text writes. Comparing text shows the nesting, member
// order and number kinds of a whole tree in one check. The last test covers equality itself, on
// which the other comparisons of values rest.
TEST(ValueType, CopiesAreDeepAndEqual) {
    const Value original = parse_json(R"({"a": [1, 2.5, "long text beyond the small buffer", null], "b": {"c": true}})");
    Value copy = original;
    EXPECT_EQ(copy, original);
    // The change is made two levels down, in the array under "a". A copy that shared its nested
    // containers would pass the first comparison but alter the original here.
    copy.as_object().find("a")->as_array().push_back(Value(3));
    EXPECT_FALSE(copy == original);
    EXPECT_EQ(to_packet_text(original),
              R"({"a": [1, 2.5, "long text beyond the small buffer", null], "b": {"c": true}})");
}

TEST(ValueType, AssignsAValueHeldInsideItself) {
    Value v = parse_json(R"([[{"x": "a text long enough to live on the heap"}], 2])");
    // The source is a child of the array that the target owns, so the target must take the child
    // out before it destroys its old contents. [[{...}], 2] becomes [{...}].
    v = std::move(v.as_array()[0]);
    EXPECT_EQ(to_packet_text(v), R"([{"x": "a text long enough to live on the heap"}])");
    // Without std::move this selects copy assignment, which faces the same overlap: the element
    // must be copied before the array holding it goes.
    v = v.as_array()[0];
    EXPECT_EQ(to_packet_text(v), R"({"x": "a text long enough to live on the heap"})");
    v = Value(BigInteger{"123456789012345678901234567890"});
    EXPECT_EQ(v.as_big_integer().digits, "123456789012345678901234567890");
    v = 1.5;
    EXPECT_EQ(v.as_real(), 1.5);
}

TEST(ValueType, WhatAMoveLeavesIsEmptyOfTheSameKind) {
    Value text("a text long enough to live on the heap");
    Value array = parse_json("[1, [2]]");
    Value big(BigInteger{"123456789012345678901234567890"});
    Value object = parse_json(R"({"a": 1})");
    // The moves under test happen here. The elements are const, so the Array on the next line is
    // built from copies of them.
    const Value taken[] = {std::move(text), std::move(array), std::move(big), std::move(object)};
    EXPECT_EQ(to_packet_text(Value(Array(std::begin(taken), std::end(taken)))),
              R"(["a text long enough to live on the heap", [1, [2]], 123456789012345678901234567890, {"a": 1}])");
    EXPECT_EQ(text.as_string(), "");
    EXPECT_TRUE(array.as_array().empty());
    EXPECT_EQ(big.as_big_integer().digits, "");
    EXPECT_TRUE(object.as_object().empty());
    array.as_array().push_back(Value(3));  // still usable
    EXPECT_EQ(to_packet_text(array), "[3]");
}

TEST(ValueType, ObjectsKeepOrderAndReplaceInPlaceAsTheyGrow) {
    Object o;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        o.set("k" + std::to_string(i), Value(i));
        // Entry 0 opens the brace, and entry 3 already carries the later replacement. The closing
        // brace is left off so that the last check can append a second "k3".
        expected += (i ? ", \"k" : "{\"k") + std::to_string(i) + "\": " + (i == 3 ? "\"three\"" : std::to_string(i));
    }
    // By now 40 members exist. The new value must appear in the fourth place, not at the end.
    o.set("k3", Value("three"));
    const Value v(o);
    EXPECT_EQ(to_packet_text(v), expected + "}");
    EXPECT_EQ(v, parse_json(expected + R"(, "k3": "three"})")) << "the reader agrees, duplicate included";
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
