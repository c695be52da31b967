// Packet text: number text form, escaping, separators and integer kinds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "formats/number_text.hpp"

namespace webproxy {
namespace {

// Compares written text character for character, since an equivalent spelling of the same value
// would still be a change in the output. Two tables of cases drive the parameterized tests: one
// for single doubles, which are also read back through parse_json, and one for values built in
// memory. The plain tests after them start from parsed text, look at each output byte, move a
// special byte through a longer text, and append to a string that already has content.
struct NumberCase {
    double value;
    const char* text;
};

class NumberText : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberText, ShortestDigitsInPlainOrExponentForm) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(number_text(c.value), c.text);
    // NaN and the infinities are checked as text only. NaN compares unequal to itself, so the
    // equality below could not hold for it.
    if (std::isfinite(c.value)) {
        // What is written reads back as the same double.
        const double back = parse_json(c.text).as_real();
        EXPECT_EQ(back, c.value);
        // -0.0 == 0.0 is true, so the comparison above would miss a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    }
}

const double kInf = std::numeric_limits<double>::infinity();

// The cases sit on both sides of each change of form: 0.0001 stays plain while 1e-05 takes an
// exponent, and 9999999999999998.0 stays plain while 1e16 becomes 1e+16. Whole numbers in plain
// form keep ".0", which marks them as reals for the reader. Exponents carry a sign and at least
// two digits. 5e-324 is the smallest positive double.
INSTANTIATE_TEST_SUITE_P(
    Examples, NumberText,
    testing::Values(NumberCase{0.1, "0.1"}, NumberCase{3.0, "3.0"}, NumberCase{0.0001, "0.0001"},
                    NumberCase{-0.0, "-0.0"}, NumberCase{0.0, "0.0"}, NumberCase{1234.5, "1234.5"},
                    NumberCase{1e-05, "1e-05"}, NumberCase{2.5e-07, "2.5e-07"}, NumberCase{1e16, "1e+16"},
                    NumberCase{1e15, "1000000000000000.0"}, NumberCase{9999999999999998.0, "9999999999999998.0"},
                    NumberCase{1.2345e100, "1.2345e+100"}, NumberCase{-55.0, "-55.0"}, NumberCase{1.5, "1.5"},
                    NumberCase{100.0, "100.0"}, NumberCase{0.30000000000000004, "0.30000000000000004"},
                    NumberCase{9.999999999999999e-05, "9.999999999999999e-05"}, NumberCase{123e-20, "1.23e-18"},
                    NumberCase{-1.7976931348623157e308, "-1.7976931348623157e+308"},
                    NumberCase{5e-324, "5e-324"}, NumberCase{0.00012, "0.00012"},
                    NumberCase{std::numeric_limits<double>::quiet_NaN(), "NaN"}, NumberCase{kInf, "Infinity"},
                    NumberCase{-kInf, "-Infinity"}));

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct TextCase {
    const char* name;
    Value value;
    const char* text;
};

// Its cases run under the suite name Values/PacketText, so the plain PacketText tests further
// down, which don't use this fixture, form a separate suite.
class PacketText : public testing::TestWithParam<TextCase> {};

TEST_P(PacketText, IsWrittenExactly) { EXPECT_EQ(to_packet_text(GetParam().value), GetParam().text); }

// Calls set in list order, so the list's order is the order expected in the text.
Object members(std::initializer_list<std::pair<const char*, Value>> list) {
    Object o;
    for (const auto& [k, v] : list) o.set(k, v);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Values, PacketText,
    testing::Values(
        TextCase{"quote_backslash", Value("a\"b\\c"), R"("a\"b\\c")"},
        TextCase{"short_escapes", Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        TextCase{"other_control", Value(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
        TextCase{"del", Value("\x7f"), R"("\u007f")"},
        TextCase{"printable_ascii_and_slash", Value(" ~/<>&'"), R"(" ~/<>&'")"},
        TextCase{"e_acute", Value("caf\xc3\xa9"), R"("caf\u00e9")"},
        TextCase{"three_byte", Value("\xe2\x82\xac"), R"("\u20ac")"},
        TextCase{"emoji_surrogates", Value("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        TextCase{"highest", Value("\xf4\x8f\xbf\xbf"), R"("\udbff\udfff")"},
        TextCase{"invalid_utf8", Value("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")"},
        TextCase{"integers", Value(Array{Value(12), Value(-55), Value(std::uint64_t{18446744073709551615u}),
                                         Value(BigInteger{"-123456789012345678901234567890"})}),
                 "[12, -55, 18446744073709551615, -123456789012345678901234567890]"},
        TextCase{"reals", Value(Array{Value(12.0), Value(std::nan("")), Value(-kInf)}), "[12.0, NaN, -Infinity]"},
        TextCase{"empty_containers", Value(Array{Value(Array{}), Value(Object{}), Value("")}), R"([[], {}, ""])"},
        TextCase{"object_order_and_separators",
                 Value(members({{"feature", Value("aoa")}, {"algo", Value()}, {"32", Value(Array{Value(true)})},
                                {"0", Value(false)}})),
                 R"({"feature": "aoa", "algo": null, "32": [true], "0": false})"},
        TextCase{"escaped_key", Value(members({{"k\xc3\xa9\n", Value(1)}})), R"({"k\u00e9\n": 1})"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(PacketText, ReadValuesKeepTheirWrittenKind) {
    // 12 stays 12, 12.0 stays 12.0, 1.50 becomes 1.5 and 1E2 becomes 100.0; the
    // text of a multi-line value stays on one line.
    const Value v = parse_json("{\"s\":[12, 12.0, 1.50, 1E2],\"t\":\",a\\n1,2\\n\",\"id\":\"\\u00E9\"}");
    // The expected text is a raw string, so \n here is a backslash and an n, not a line break. The
    // é was read from an escape with upper-case hex digits and is written with lower-case ones.
    EXPECT_EQ(to_packet_text(v), R"({"s": [12, 12.0, 1.5, 100.0], "t": ",a\n1,2\n", "id": "\u00e9"})");
}

TEST(PacketText, IsOneAsciiLine) {
    // The emoji arrives as raw UTF-8 bytes and U+2028 as an escape, so both ways of spelling a
    // character in the input must end as ASCII escapes.
    const std::string text = to_packet_text(parse_json("[\"\xf0\x9f\x98\x80\\u2028\\n\\u0000\", {\"a\": [1, {}]}]"));
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and slip under the upper
        // bound below; the casts make them count as 128 to 255.
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
        EXPECT_LT(static_cast<unsigned char>(c), 0x7f);
    }
    EXPECT_EQ(text, R"(["\ud83d\ude00\u2028\n\u0000", {"a": [1, {}]}])");
}

// Texts are scanned several bytes at a time: a byte that needs an escape is
// found wherever it sits in a long run of plain ones, and a plain byte next
// to the ones that need escapes (a space, a tilde) is left as it is.
TEST(PacketText, EscapesAByteAtAnyPositionOfALongText) {
    // The zero byte is built by count because a literal would end at it and give an empty string.
    // The é is two bytes, so at some position it can straddle the border between two scanned
    // chunks.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"}, {"\x7f", "\\u007f"}, {"\xc3\xa9", "\\u00e9"}, {"\xff", "\\ufffd"},
        {" ", " "}, {"~", "~"}, {"!", "!"}, {"[", "["}, {"]", "]"}};
    for (const auto& [raw, escaped] : specials) {
        // The plain bytes always total 20, so only the position changes: at 7 there are seven a's,
        // the special text, then thirteen b's. Different letters on each side show on which side a
        // byte was lost or repeated.
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string before(at, 'a');
            const std::string after(20 - at, 'b');
            std::string out;
            append_json_string(out, before + raw + after);
            EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << "at " << at;
        }
    }
}

TEST(PacketText, AppendsToExistingText) {
    // The starting "x" must survive both calls, and neither may add a separator, so the three
    // pieces run together.
    std::string out = "x";
    append_packet_text(out, Value(Array{Value(1)}));
    append_number_text(out, 0.5);
    EXPECT_EQ(out, "x[1]0.5");
}

}  // namespace
}  // namespace webproxy
