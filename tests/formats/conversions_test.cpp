// Integer conversion, comparison as text, the text form of values and CSV
// fields.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "formats/conversions.hpp"
#include "formats/csv.hpp"
#include "formats/json_reader.hpp"

namespace webproxy {
namespace {

// Checks the rules by which a JSON value becomes an integer, a text or a CSV field. The integer
// tests write their input as JSON text and pass it through parse_json, because the written form
// decides the result: the number 64.9 converts and the string "64.0" does not. One group demands a
// signed 64-bit result, and another takes integers of any size and asks separately whether they
// fit. The later tests mostly build a Value directly and compare its full text, its shortened text
// and its CSV field. Tables of cases feed most of the tests, so a new rule usually means a new
// row.
struct IntegerCase {
    // JSON source, not the value itself: a row written "\"64\"" in C++ is the JSON string "64",
    // while "64" is the JSON number.
    std::string json;
    std::int64_t expected;
};

class IntegerConverted : public testing::TestWithParam<IntegerCase> {};

// The JSON text is added to the failure message, since the parameter's index alone would not tell
// which row failed.
TEST_P(IntegerConverted, Converts) {
    EXPECT_EQ(integer_converted(parse_json(GetParam().json)), GetParam().expected) << GetParam().json;
}

// Reals are cut towards zero, not rounded down: -31.9 gives -31 and -0.5 gives 0. A string may
// have white space around it, one sign and leading zeros. The last row is a real of exactly -2^63,
// which a double holds without loss, so it still converts; its positive counterpart 2^63 is one
// past the maximum and stands among the refused.
INSTANTIATE_TEST_SUITE_P(
    Allowed, IntegerConverted,
    testing::Values(IntegerCase{"64", 64}, IntegerCase{"-55", -55}, IntegerCase{"64.9", 64}, IntegerCase{"31.9", 31},
                    IntegerCase{"-0.5", 0}, IntegerCase{"-31.9", -31}, IntegerCase{"1E2", 100},
                    IntegerCase{"\"64\"", 64}, IntegerCase{"\" \\t-12\\n \"", -12}, IntegerCase{"\"+7\"", 7},
                    IntegerCase{"\"007\"", 7}, IntegerCase{"true", 1}, IntegerCase{"false", 0},
                    IntegerCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    IntegerCase{"\"9223372036854775807\"", std::numeric_limits<std::int64_t>::max()},
                    IntegerCase{"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()}));

class IntegerNotConverted : public testing::TestWithParam<std::string> {};

// Parsing happens inside the EXPECT_THROW too, so a row must be a text that parse_json accepts;
// otherwise the exception would say nothing about the conversion.
TEST_P(IntegerNotConverted, IsAJsonError) {
    EXPECT_THROW(integer_converted(parse_json(GetParam())), JsonError) << GetParam();
}

// Strings follow stricter rules than numbers: "64.0" and "1e2" are refused as strings although the
// numbers 64.9 and 1E2 convert. Null, containers, blank strings and the NaN and Infinity words
// have no integer. The remaining rows are too large, starting at 9223372036854775808, one above
// the signed maximum.
INSTANTIATE_TEST_SUITE_P(Refused, IntegerNotConverted,
                         testing::Values("null", "[64]", "{\"a\":64}", "\"\"", "\"  \"", "\"64.0\"", "\"6 4\"",
                                         "\"0x40\"", "\"abc\"", "\"+-1\"", "\"1e2\"", "\"9223372036854775808\"",
                                         "NaN", "Infinity", "-Infinity", "9223372036854775808",
                                         "18446744073709551615", "123456789012345678901234567890",
                                         "9223372036854775808.0", "1e19"));

struct WideCase {
    std::string json;
    std::string text;  // the integer in plain decimal
    bool fits;         // within the signed 64-bit range
};

class IntegerConvertedWide : public testing::TestWithParam<WideCase> {};

// Where an integer is only compared, any size converts: beyond 64 bits it is
// simply unequal to every 64-bit count, and its text is exact.
TEST_P(IntegerConvertedWide, ComparesAndWritesExactly) {
    const WideCase& c = GetParam();
    const Value v = parse_json(c.json);
    // The text is checked for each row, including those whose integer does not fit in 64 bits.
    EXPECT_EQ(integer_converted_text(v), c.text) << c.json;
    const auto fitting = integer_converted_if_fits(v);
    EXPECT_EQ(fitting.has_value(), c.fits) << c.json;
    // A failed EXPECT does not end the test, so the optional is tested before it is dereferenced.
    if (fitting) {
        EXPECT_EQ(std::to_string(*fitting), c.text) << c.json;
    }
}

// The text is normalised: "-000" loses its sign and becomes 0, and "-00099999999999999999999"
// loses its zeros but keeps its sign. Reals come out in plain digits, so 1e20 gives a 1 followed
// by twenty zeros.
INSTANTIATE_TEST_SUITE_P(
    AnySize, IntegerConvertedWide,
    testing::Values(WideCase{"64", "64", true}, WideCase{"-0.5", "0", true}, WideCase{"\"-000\"", "0", true},
                    WideCase{"\" +007 \"", "7", true}, WideCase{"true", "1", true},
                    WideCase{"\"-9223372036854775808\"", "-9223372036854775808", true},
                    WideCase{"\"9223372036854775808\"", "9223372036854775808", false},
                    WideCase{"\"-00099999999999999999999\"", "-99999999999999999999", false},
                    WideCase{"9223372036854775808", "9223372036854775808", false},
                    WideCase{"-123456789012345678901234567890", "-123456789012345678901234567890", false},
                    WideCase{"9223372036854775808.0", "9223372036854775808", false},
                    WideCase{"1e20", "100000000000000000000", false},
                    WideCase{"-1.5e19", "-15000000000000000000", false}));

// An empty optional means just "too large". A value that is no integer at all must still throw
// from both functions, or a caller would take a wrong kind for a big number.
TEST(IntegerConvertedWide, OtherFaultsStayErrors) {
    for (const char* json : {"null", "[1]", "\"abc\"", "\"1e2\"", "NaN", "Infinity", "-Infinity"}) {
        EXPECT_THROW(integer_converted_if_fits(parse_json(json)), JsonError) << json;
        EXPECT_THROW(integer_converted_text(parse_json(json)), JsonError) << json;
    }
}

// A plain TEST may share its suite name with the TEST_P above, because the parameterised tests are
// registered under the prefix "Allowed/".
TEST(IntegerConverted, ErrorNamesTheKind) {
    try {
        integer_converted(Value(Array{}));
        // Reached when nothing was thrown; FAIL returns from the test and throws nothing itself,
        // so the handler below does not see it.
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("array"), std::string::npos) << e.what();
    }
}

// Nothing is converted before comparing: case and a trailing space count, the number 1 is not the
// text "1", null is not the empty text, and an array holding the text does not match it.
TEST(ComparedAsText, MatchesOnlyAnEqualText) {
    EXPECT_TRUE(compared_as_text(Value("HADM_INITIATOR"), "HADM_INITIATOR"));
    EXPECT_FALSE(compared_as_text(Value("hadm_initiator"), "HADM_INITIATOR"));
    EXPECT_FALSE(compared_as_text(Value("HADM_INITIATOR "), "HADM_INITIATOR"));
    EXPECT_FALSE(compared_as_text(Value(1), "1"));
    EXPECT_FALSE(compared_as_text(Value(), ""));
    EXPECT_FALSE(compared_as_text(Value(Array{Value("A")}), "A"));
}

struct FieldCase {
    Value value;
    const char* text;   // text form
    const char* field;  // CSV field
};

class ValueText : public testing::TestWithParam<FieldCase> {};

// The field starts with "<" to show that append_csv_value adds to the string and leaves what is
// already there.
TEST_P(ValueText, TextFormAndCsvField) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(value_text(c.value), c.text);
    EXPECT_EQ(shown_text(c.value), c.text) << "an ordinary value is shown whole";
    std::string field = "<";
    append_csv_value(field, c.value);
    EXPECT_EQ(field, std::string("<") + c.field);
}

// A comma, a quote, a line feed or a carriage return puts the field in quotes; semicolons, tabs
// and outer spaces do not. Containers are judged by their JSON text: [1] stays bare, while [1,
// "x"] contains a comma and quotes, so it is enclosed and its inner quotes are doubled. Null gives
// an empty field, and 12.0 keeps its ".0" to stay distinct from 12.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueText,
    testing::Values(FieldCase{Value(12), "12", "12"}, FieldCase{Value(-55), "-55", "-55"},
                    FieldCase{Value(12.0), "12.0", "12.0"}, FieldCase{Value(1e-05), "1e-05", "1e-05"},
                    FieldCase{Value(std::nan("")), "NaN", "NaN"},
                    FieldCase{Value(-std::numeric_limits<double>::infinity()), "-Infinity", "-Infinity"},
                    FieldCase{Value(std::uint64_t{18446744073709551615u}), "18446744073709551615",
                              "18446744073709551615"},
                    FieldCase{Value(BigInteger{"123456789012345678901234567890"}), "123456789012345678901234567890",
                              "123456789012345678901234567890"},
                    FieldCase{Value(), "", ""}, FieldCase{Value(true), "true", "true"},
                    FieldCase{Value(false), "false", "false"}, FieldCase{Value("plain"), "plain", "plain"},
                    FieldCase{Value("caf\xc3\xa9"), "caf\xc3\xa9", "caf\xc3\xa9"},
                    FieldCase{Value("a,b"), "a,b", "\"a,b\""},
                    FieldCase{Value("say \"hi\""), "say \"hi\"", "\"say \"\"hi\"\"\""},
                    FieldCase{Value("two\nlines"), "two\nlines", "\"two\nlines\""},
                    FieldCase{Value("cr\r"), "cr\r", "\"cr\r\""}, FieldCase{Value(" spaced "), " spaced ", " spaced "},
                    FieldCase{Value("semi;tab\t"), "semi;tab\t", "semi;tab\t"},
                    FieldCase{Value(Array{}), "[]", "[]"}, FieldCase{Value(Array{Value(1)}), "[1]", "[1]"},
                    FieldCase{Value(Array{Value(1), Value("x")}), "[1, \"x\"]", "\"[1, \"\"x\"\"]\""},
                    FieldCase{parse_json("{\"i\": 1}"), "{\"i\": 1}", "\"{\"\"i\"\": 1}\""}));

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) out += unit;
    return out;
}

// Values beyond 64 characters are cut at a whole character and marked with
// their length, however their characters are made.
TEST(ShownText, CutsAValueOfMoreThanSixtyFourCharacters) {
    const std::string digits(1'000'000, '7');
    struct Case {
        Value value;
        std::string shown;
    };
    // Exactly 64 characters are shown whole; 65 are cut. Characters are counted, not bytes, so 64
    // two-byte characters (128 bytes) stay whole. In the row ending in a broken sequence, 1 + 62
    // characters and 2 stray bytes make 65, so the first stray byte is kept as the 64th. The
    // array's text is "[", 29 times "1, ", then "1]", 90 characters; the first 64 are the bracket
    // and 21 groups of three.
    const Case cases[] = {
        {Value(BigInteger{digits.substr(0, 64)}), digits.substr(0, 64)},
        {Value(BigInteger{digits}), digits.substr(0, 64) + "...(1000000 characters)"},
        {Value(digits.substr(0, 65)), digits.substr(0, 64) + "...(65 characters)"},
        {Value(repeated("\xc3\xa9", 64)), repeated("\xc3\xa9", 64)},
        {Value(repeated("\xf0\x9f\x98\x80", 70)), repeated("\xf0\x9f\x98\x80", 64) + "...(70 characters)"},
        {Value(std::string(100, '\xff')), std::string(64, '\xff') + "...(100 characters)"},
        {Value(repeated("\xc0\x80", 40)), repeated("\xc0\x80", 32) + "...(80 characters)"},  // overlong: bytes
        // The bytes of a character cut short count one each.
        {Value("a" + repeated("\xe2\x82\xac", 62) + "\xe2\x82"),
         "a" + repeated("\xe2\x82\xac", 62) + "\xe2...(65 characters)"},
        {Value(Array(30, Value(1))), "[" + repeated("1, ", 21) + "...(90 characters)"},
    };
    for (const Case& c : cases) {
        const std::string shown = shown_text(c.value);
        EXPECT_EQ(shown, c.shown);
        // The limit is in bytes while the cut is in characters. The longest result here has 64
        // four-byte characters and an 18-byte ending, 274 bytes.
        EXPECT_LE(shown.size(), max_shown_text_bytes);
    }
}

// An empty field adds nothing, so the line begins with the comma. A field of one quote becomes
// four: the quote doubled, inside an enclosing pair. The line break is kept as it is within its
// quotes.
TEST(CsvField, QuotesOnlyWhenNeeded) {
    std::string out;
    append_csv_field(out, "");
    out += ',';
    append_csv_field(out, "\"");
    out += ',';
    append_csv_field(out, "a\r\nb");
    EXPECT_EQ(out, ",\"\"\"\",\"a\r\nb\"");
}

}  // namespace
}  // namespace webproxy
