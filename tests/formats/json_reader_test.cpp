// Reading rules: kinds by written form, member order, duplicates, the NaN
// words, 64-bit limits and beyond, and documents that must be refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace webproxy {
namespace {

// Checks what parse_json makes of a text, from the kind and exact value of each literal to the
// documents it must refuse. Most tests read a text, write the value back with to_packet_text and
// compare, so the writer's form serves as the common measure. The second half gives parse_json a
// path as well, which keeps the array or object at that place as packet text instead of building
// it. There, the ordinary reading of the same text supplies the expected output and the expected
// error message, so the two ways of reading have to agree.
struct KindCase {
    std::string text;
    Value::Kind kind;
    std::string written;  // packet text of the value read
};

class ReadKind : public testing::TestWithParam<KindCase> {};

// Both checks are needed: the kind alone would not show a wrong value, and the text alone would
// not tell an Int from a UInt or a BigInt with the same digits.
TEST_P(ReadKind, KeepsKindAndValue) {
    const KindCase& c = GetParam();
    const Value v = parse_json(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(to_packet_text(v), c.written) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadKind,
    testing::Values(KindCase{"null", Value::Kind::Null, "null"}, KindCase{"true", Value::Kind::Bool, "true"},
                    KindCase{"false", Value::Kind::Bool, "false"}, KindCase{"12", Value::Kind::Int, "12"},
                    KindCase{"12.0", Value::Kind::Real, "12.0"}, KindCase{"-0", Value::Kind::Int, "0"},
                    KindCase{"-0.0", Value::Kind::Real, "-0.0"}, KindCase{"1.50", Value::Kind::Real, "1.5"},
                    KindCase{"1E2", Value::Kind::Real, "100.0"}, KindCase{"1e2", Value::Kind::Real, "100.0"},
                    KindCase{"5e-1", Value::Kind::Real, "0.5"}, KindCase{"1e-400", Value::Kind::Real, "0.0"},
                    KindCase{"-1e-400", Value::Kind::Real, "-0.0"},
                    // beyond the double range: an infinity, as the reference language reads it
                    KindCase{"1e400", Value::Kind::Real, "Infinity"}, KindCase{"-1e400", Value::Kind::Real, "-Infinity"},
                    KindCase{"1.5E+309", Value::Kind::Real, "Infinity"},
                    KindCase{"-123456789e400", Value::Kind::Real, "-Infinity"},
                    KindCase{"NaN", Value::Kind::Real, "NaN"}, KindCase{"Infinity", Value::Kind::Real, "Infinity"},
                    KindCase{"-Infinity", Value::Kind::Real, "-Infinity"},
                    KindCase{"9223372036854775807", Value::Kind::Int, "9223372036854775807"},
                    KindCase{"-9223372036854775808", Value::Kind::Int, "-9223372036854775808"},
                    KindCase{"9223372036854775808", Value::Kind::UInt, "9223372036854775808"},
                    KindCase{"18446744073709551615", Value::Kind::UInt, "18446744073709551615"},
                    KindCase{"18446744073709551616", Value::Kind::BigInt, "18446744073709551616"},
                    KindCase{"-9223372036854775809", Value::Kind::BigInt, "-9223372036854775809"},
                    KindCase{"123456789012345678901234567890", Value::Kind::BigInt, "123456789012345678901234567890"},
                    KindCase{"-123456789012345678901234567890", Value::Kind::BigInt,
                             "-123456789012345678901234567890"},
                    KindCase{" \t\r\n\"a\\u00e9\\ud83d\\ude00\" \n", Value::Kind::String, "\"a\\u00e9\\ud83d\\ude00\""},
                    KindCase{"[]", Value::Kind::Array, "[]"}, KindCase{"{}", Value::Kind::Object, "{}"},
                    KindCase{"[1,2.5,[\"x\",{}]]", Value::Kind::Array, "[1, 2.5, [\"x\", {}]]"},
                    // members keep read order; a later duplicate replaces the earlier one where it stands
                    KindCase{"{\"b\":1,\"a\":2,\"32\":3,\"0\":4}", Value::Kind::Object,
                             "{\"b\": 1, \"a\": 2, \"32\": 3, \"0\": 4}"},
                    KindCase{"{\"a\":1,\"b\":2,\"a\":[3]}", Value::Kind::Object, "{\"a\": [3], \"b\": 2}"},
                    KindCase{"{\"o\":{\"x\":1,\"x\":2.0,\"x\":\"3\"}}", Value::Kind::Object, "{\"o\": {\"x\": \"3\"}}"}));

// Uses the accessors directly, so an error in the number reading cannot be hidden by a matching
// one in the writer.
TEST(ReadNumbers, SixtyFourBitValuesAreExact) {
    EXPECT_EQ(parse_json("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_json("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_json("123456789012345678901234567890").as_big_integer().digits, "123456789012345678901234567890");
    // NaN compares unequal even to itself, so isnan is the way to test for it.
    EXPECT_TRUE(std::isnan(parse_json("NaN").as_real()));
    EXPECT_EQ(parse_json("0.1").as_real(), 0.1);
    EXPECT_EQ(parse_json("2.2250738585072014e-308").as_real(), 2.2250738585072014e-308);
    EXPECT_EQ(parse_json("4.9e-324").as_real(), 4.9e-324);  // the smallest subnormal
    // 0.0 == -0.0 holds, so an equality check would miss a lost sign; signbit sees it.
    EXPECT_TRUE(std::signbit(parse_json("-1e-400").as_real()));
    EXPECT_FALSE(std::signbit(parse_json("1e-400").as_real()));
}

TEST(ReadNumbers, ARealBeyondTheDoubleRangeDoesNotCostTheDocument) {
    // The "text" member contains 1e400 and 2e999 around an escaped quote. They look like wide
    // numbers but belong to a string and must come back unchanged, while the real ones outside
    // become infinities.
    const Value v = parse_json(R"({"samples": [{"i": 1e400, "q": -1e400}, {"i": 2, "q": 1e-400}],)"
                               R"( "text": "1e400 \" 2e999", "x": 1.5e3})");
    EXPECT_EQ(to_packet_text(v), R"({"samples": [{"i": Infinity, "q": -Infinity}, {"i": 2, "q": 0.0}],)"
                                 R"( "text": "1e400 \" 2e999", "x": 1500.0})");
    // An integer of 400 digits is also beyond the double range, but it must stay exact and not
    // turn into an infinity because a wide real stands beside it.
    const std::string digits(400, '7');
    EXPECT_EQ(parse_json("[1e999, " + digits + "]").as_array()[1].as_big_integer().digits, digits);
    // Other faults of such a document are still faults.
    // An exponent after NaN is too big for the tokenizer on both passes.
    for (const char* bad : {"[1e400,]", "[01e400]", "[1e400 2]", "{\"a\":1e400", "[1e400, 1.]", "[1e400, -]",
                            "[NaNE46013]", "[1, NaNe400]"})
        EXPECT_THROW(parse_json(bad), JsonParseError) << bad;
}

// Chained lookups walk from the outer object inwards, and a part of the document can be written on
// its own.
TEST(ReadDocument, NestedMembersAreReachable) {
    const Value v = parse_json(
        R"({"identifier":"01:AB","message":{"payload":{"offset":32,"samples":[{"i":1,"q":-2,"x":0.5}]}}})");
    const Value& payload = v["message"]["payload"];
    EXPECT_EQ(v["identifier"].as_string(), "01:AB");
    EXPECT_EQ(payload["offset"].as_int64(), 32);
    EXPECT_EQ(to_packet_text(payload["samples"]), R"([{"i": 1, "q": -2, "x": 0.5}])");
}

class RejectDocument : public testing::TestWithParam<std::string> {};

// Each text is read twice, and the second error must have the same message as the first, so a
// caller cannot tell from an error which way the document was read.
TEST_P(RejectDocument, IsAParseError) {
    std::string error;
    try {
        parse_json(GetParam());
        FAIL() << "accepted " << GetParam();
    } catch (const JsonParseError& e) {
        error = e.what();
    }
    // Keeping the document written refuses it in the same words.
    try {
        // The {} is an empty path, which selects the whole document to be kept written.
        parse_json(GetParam(), {});
        FAIL() << "accepted when kept written: " << GetParam();
    } catch (const JsonParseError& e) {
        EXPECT_EQ(e.what(), error);
    }
}

// Apart from plain syntax errors, the rows hold near misses of accepted words: NaN and -Infinity
// are read, but -NaN, NaNx, Infinit and infinity are not. The NUL row passes its length, 4, so
// that the bytes after {} are part of the text. The last row is well formed but nested 600 deep,
// which is more than the reader allows.
INSTANTIATE_TEST_SUITE_P(
    BadDocuments, RejectDocument,
    testing::Values("", "   ", "{} x", "{}{}", "1 2", "[1,]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "'a'",
                    "[", "{\"a\":", "01", "1.", ".5", "+1", "-", "1e", "nan", "inf", "Inf", "-Inf", "-NaN",
                    "infinity", "NaNx", "Infinit", "undefined", "\"a\nb\"", "\"\\x\"",
                    "\"\xff\"",              // not UTF-8
                    "\"\xc3\"",              // cut-off sequence
                    "\"\xc0\xaf\"",          // overlong form
                    "\"\xed\xa0\x80\"",      // an encoded surrogate
                    "\"\\ud83d\"",           // a lone high surrogate escape
                    "\"a\\udc00b\"",         // a lone low surrogate escape
                    std::string("{}\0x", 4), // NUL after the document
                    std::string(600, '[') + std::string(600, ']')));

// Shares the suite name with the parameterised tests, which are registered under "BadDocuments/".
TEST(RejectDocument, ErrorTellsWhereReadingStopped) {
    try {
        parse_json("{\"a\": 1} trailing");
        FAIL() << "accepted trailing content";
    } catch (const JsonParseError& e) {
        // The object takes bytes 0 to 7 and the space byte 8, so the offset points at the "t" of
        // trailing: white space after the document is passed over before the fault is placed.
        EXPECT_EQ(e.offset(), 9u);
        EXPECT_NE(std::string(e.what()).find("offset 9"), std::string::npos) << e.what();
    }
    try {
        parse_json("[1, Inf]");
        FAIL() << "accepted Inf";
    } catch (const JsonParseError& e) {
        // The message has to quote the offending word, not just give its position.
        EXPECT_NE(std::string(e.what()).find("'Inf'"), std::string::npos) << e.what();
    }
}

// 400 levels are read and 600 are refused above, so the depth limit lies between the two. Empty
// nested arrays are written without spaces, which is why the output equals the input.
TEST(ReadDocument, ModerateNestingIsRead) {
    const std::string text = std::string(400, '[') + std::string(400, ']');
    EXPECT_EQ(to_packet_text(parse_json(text)), text);
}

// What one document may take once read is bounded by its size (six times,
// 16 MiB at least), whatever its shape: a document that would take more is
// refused before it does, kept written or not.
TEST(ReadDocument, ValuesAreBoundedByTheSizeOfTheText) {
    // Builds an array of as many copies of the unit as stay below the given size, and at least
    // one. The 2 stands for the comma before the next copy and the closing bracket.
    const auto repeated = [](const std::string& unit, std::size_t bytes) {
        std::string text = "[" + unit;
        while (text.size() + unit.size() + 2 < bytes) text += "," + unit;
        return text + "]";
    };
    // At about 32 times its text, 1 MiB of this needs some 32 MiB, above the 16 MiB minimum that
    // applies because six times the text is just 6 MiB. 256 KiB of it needs about 8 MiB and is
    // read.
    const std::string nested = std::string(40, '[') + "1" + std::string(40, ']');  // about 32 times its text
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    // For the 4 MiB texts the limit is 24 MiB. An array of single digits spends 2 bytes of text on
    // each value, which leaves 12 bytes for it once read; the short strings spend 5, which leaves
    // 30. Long strings and realistic tones carry enough text for each value to stay within the
    // limit.
    const Case cases[] = {
        {"nested arrays beyond the least limit", repeated(nested, 1 << 20), false},
        {"nested arrays within the least limit", repeated(nested, 256 << 10), true},
        {"flat integers", repeated("0", 4 << 20), false},
        {"short texts", repeated("\"ab\"", 4 << 20), false},
        {"tones as the back end sends them",
         repeated(R"({"freq":2402,"status":"PACKET_CORRECTLY_RECEIVED","pkRssi":-50,"pkRttTicks":1200,)"
                  R"("dcOffset":{"i":0,"q":0},"ant0Sample":{"i":1,"q":2},"ant1Sample":{"i":1,"q":2},)"
                  R"("ant2Sample":{"i":1,"q":2},"ant3Sample":{"i":1,"q":2}})",
                  4 << 20),
         true},
        {"long texts", repeated("\"" + std::string(1000, 'x') + "\"", 4 << 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool written : {false, true}) {
            const std::string_view whole[] = {"x"};  // a path that the array is not on
            try {
                const Value v = written ? parse_json(c.text, whole) : parse_json(c.text);
                // Reaching this line means the document was accepted, so a row expected to be
                // refused fails here, and one wrongly refused fails in the handler.
                EXPECT_TRUE(c.read);
                // An accepted document must also keep to the limit by its own count, using the
                // same value_bytes_limit function.
                EXPECT_LE(v.heap_bytes(), value_bytes_limit(c.text.size()));
            } catch (const JsonParseError& e) {
                EXPECT_FALSE(c.read) << e.what();
                EXPECT_THAT(e.what(), testing::HasSubstr("document not read: its values would take more than"));
            }
        }
    }
}

// Values kept written: the text is the packet text of the value read, and
// reads back as that value; where the written form cannot follow the reading
// rules (a duplicate member) the value is built as usual. A written value is
// a kind of its own, equal to no built value: it is compared read back.
struct WrittenCase {
    std::string samples;  // the "samples" member of an AoA-like message
    bool written;         // whether it is kept written
};

// The samples are pasted in as they are, without any check, so the same helper also builds the
// faulty documents used further down.
std::string chunk_with(const std::string& samples) {
    return R"({"identifier": "01:AB", "message": {"payload": {"offset": 0, "samples": )" + samples + "}}}";
}

// Member names from the outermost object inwards, matching the nesting that chunk_with produces.
const std::string_view kSamplesPath[] = {"message", "payload", "samples"};

class ReadWritten : public testing::TestWithParam<WrittenCase> {};

// Reads the same message both ways. Whether or not the samples were kept written, the packet text
// of the whole message must come out the same.
TEST_P(ReadWritten, GivesThePacketTextOfTheValueRead) {
    const WrittenCase& c = GetParam();
    const Value built = parse_json(chunk_with(c.samples));
    const Value kept = parse_json(chunk_with(c.samples), kSamplesPath);
    const Value& samples = kept["message"]["payload"]["samples"];
    EXPECT_EQ(samples.is_written(), c.written) << c.samples;
    EXPECT_EQ(to_packet_text(kept), to_packet_text(built)) << c.samples;
    if (c.written) {
        // The kept text must already be in its final form: reading and writing it once more
        // changes nothing.
        EXPECT_EQ(to_packet_text(parse_json(samples.written_text())), samples.written_text());
    }
    if (c.samples.find("NaN") == std::string::npos) {  // NaN equals nothing, itself included
        const Value read_back = parse_json(to_packet_text(kept));
        EXPECT_EQ(read_back, built);
        EXPECT_TRUE(numeric_equal(built, read_back));
    }
}

// Gives an array holding one object with n distinct members, m0 to m(n-1), each with its index as
// value. The comma is put before each member except the first.
std::string object_of_members(int n) {
    std::string text = "[{";
    for (int k = 0; k < n; ++k) text += (k ? ",\"m" : "\"m") + std::to_string(k) + "\":" + std::to_string(k);
    return text + "}]";
}

// Keeping the text still normalises it, so 1.50 becomes 1.5 and -0 becomes 0. Just arrays and
// objects are kept, so 5 and "text" are built as usual. An object with a repeated member is built,
// at whatever depth it stands, and so is the one with 40 members although none repeats. The JSON
// texts contain characters that test names do not allow, so the tests are named by index.
INSTANTIATE_TEST_SUITE_P(
    Samples, ReadWritten,
    testing::Values(WrittenCase{R"([{"i":1,"q":-2},{"i":-0,"q":0}])", true},
                    WrittenCase{R"([{"i":1.50,"q":1E2},{"i":12.0,"q":-0.0},{"i":5e-1,"q":1e-400}])", true},
                    WrittenCase{R"([{"i":123456789012345678,"q":-1234567890123456789},
                                    {"i":-9223372036854775808,"q":18446744073709551615},
                                    {"i":123456789012345678901234567890,"q":0}])", true},
                    WrittenCase{R"([{"i":NaN,"q":-Infinity},{"i":Infinity,"q":1e400}])", true},
                    WrittenCase{"[{\"s\":\"\u00e9\\n\\\"\\\\/\\u007f\\ud83d\\ude00\",\"q\":[[],{},[1,[2]],true,false,null]}]", true},
                    WrittenCase{"[]", true}, WrittenCase{"{}", true}, WrittenCase{R"({"a": [1]})", true},
                    WrittenCase{"5", false}, WrittenCase{R"("text")", false},
                    WrittenCase{R"([{"i":1,"i":2,"q":3}])", false},
                    WrittenCase{R"([{"i":1,"q":{"a":1,"a":[2]}}])", false},
                    WrittenCase{object_of_members(40), false}),
    [](const testing::TestParamInfo<WrittenCase>& info) { return "case_" + std::to_string(info.index); });

// The path is matched from the root and in full; a member that merely has the right last name is
// built as usual.
TEST(ReadWritten, OnlyThePathIsKeptWritten) {
    const Value v = parse_json(
        R"({"samples": [1], "message": {"samples": [2], "payload": {"samples": [3], "x": {"samples": [4]}},
            "other": {"samples": [5]}}, "payload": {"samples": [6]}})",
        kSamplesPath);
    EXPECT_TRUE(v["message"]["payload"]["samples"].is_written());
    EXPECT_EQ(v["message"]["payload"]["samples"].written_text(), "[3]");
    // These are also called "samples" but lie at other places: too near the root, under another
    // parent, or one level below the payload in "x".
    for (const Value* other : {&v["samples"], &v["message"]["samples"], &v["message"]["payload"]["x"]["samples"],
                               &v["message"]["other"]["samples"], &v["payload"]["samples"]})
        EXPECT_TRUE(other->is_array());
    // A later duplicate replaces the earlier one where it stands.
    const Value twice = parse_json(R"({"message": {"payload": {"samples": [1], "n": 0, "samples": [{"i": 2}]}}})",
                                   kSamplesPath);
    // The repeated member here is the one kept written: the later array takes the place of [1],
    // ahead of "n".
    EXPECT_EQ(to_packet_text(twice), R"({"message": {"payload": {"samples": [{"i": 2}], "n": 0}}})");
    // An empty path keeps the whole document written.
    EXPECT_EQ(parse_json(R"({"a":[1, 2.50]})", {}).written_text(), R"({"a": [1, 2.5]})");
}

// A written array or object is not one to the accessors, and says so.
TEST(ReadWritten, IsAKindOfItsOwn) {
    const Value v = parse_json(chunk_with("[1]"), kSamplesPath);
    const Value& samples = v["message"]["payload"]["samples"];
    try {
        (void)samples.as_array();
        FAIL() << "a written array read as an array";
    } catch (const JsonError& e) {
        // Compared in full, because the message has to tell a kept array from a built one;
        // "expected array, got array" would help nobody.
        EXPECT_STREQ(e.what(), "expected array, got array kept as packet text");
    }
    EXPECT_STREQ(parse_json("{}", {}).kind_name(), "object kept as packet text");
    // The built value has the very same packet text, [1], and is still unequal, because the kinds
    // differ.
    EXPECT_FALSE(samples == parse_json("[1]")) << "equal to no built value";
    // Two written values are compared by their normalised text, so the spaces in "[ 1 ]" make no
    // difference.
    EXPECT_EQ(samples, parse_json(chunk_with("[ 1 ]"), kSamplesPath)["message"]["payload"]["samples"]);
}

// Faults inside the part kept written must give the message of the ordinary reading. In
// {"i":1,"i":Inf} the fault comes after a repeated member, so it lies beyond the point where the
// text can no longer be kept. The unfinished array is followed by the closing braces from
// chunk_with, which then stand where a value is expected.
TEST(ReadWritten, ErrorsAreThoseOfTheBuiltValue) {
    for (const std::string& samples : std::vector<std::string>{R"([{"i":1,"q":-00.5e1}])", R"([{"i":01}])", R"([{"i":"\udc00"}])",
                                      R"([{"i":1,"i":Inf}])", R"([{"i":1}, )", std::string(600, '[') + std::string(600, ']')}) {
        std::string error;
        try {
            parse_json(chunk_with(samples));
        } catch (const JsonParseError& e) {
            error = e.what();
        }
        // The first reading has no FAIL of its own; an empty message here means the text was
        // accepted, and the comparison below would be pointless.
        ASSERT_FALSE(error.empty()) << samples;
        try {
            parse_json(chunk_with(samples), kSamplesPath);
            // ADD_FAILURE records the failure and goes on, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted " << samples;
        } catch (const JsonParseError& e) {
            EXPECT_EQ(e.what(), error) << samples;
        }
    }
}

}  // namespace
}  // namespace webproxy
