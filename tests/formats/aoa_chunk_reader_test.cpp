// The typed reading of AoA and CL AoA chunks: a chunk in the common form
// gives exactly the values that parse_json gives (the samples kept written),
// and every other form is declined, to be parsed whole.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "formats/aoa_chunk_reader.hpp"
#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "tests/formats/declined_form.hpp"

namespace webproxy {
namespace {

// Holds read_aoa_chunk to what parse_json makes of the same text. One text in the accepted form,
// kChunk, is the base: the other tests swap or cut a piece of it, so a changed result comes from
// that piece alone. Each call works in a JsonReadScratch, and some tests pass one scratch through
// many calls so that bytes left by an earlier text would show. The path below makes parse_json
// keep the samples as packet text, the form in which the typed reader returns them, so the two can
// be compared directly.
constexpr std::string_view samples_path[] = {"message", "payload", "samples"};

// A chunk as the back end writes it, with a few less usual values: reals,
// escapes, a sample with a member besides i and q, a long identifier.
const std::string kChunk =
    R"({"type": "RTLS_RESPONSE", "identifier": "01:AB:23:CD:45:EF caf\u00e9 \u20ac and a little more", )"
    R"("message": {"originator": "Nwp", )"
    R"("command": "RTLS_CMD_AOA_RESULT_RAW", "seq": 7, "ok": true, "none": null, "payload": {"connHandle": 1, )"
    R"("offset": 32, "channel": 37.5, "samplesLength": 624, "rssi": -53, "antenna": 1e0, "samples": [{"i": -5, )"
    R"("q": 93}, {"i": 86.25, "q": -0}, {"q": 1.0E2, "i": -0.0}, {"i": 123456789012345678, "q": 5, )"
    R"("t\"ag": "x\ny", "flag": false, "nothing": null}, {}]}, "after": 1}, "last": "x"})";

TEST(AoaChunkReader, GivesTheValuesOfTheGeneralReader) {
    JsonReadScratch scratch;
    const std::optional<AoaChunk> chunk = read_aoa_chunk(kChunk, "connHandle", scratch);
    ASSERT_TRUE(chunk.has_value());
    const Value message = parse_json(kChunk, samples_path);
    const Value& payload = message["message"]["payload"];
    EXPECT_EQ(chunk->identifier, message["identifier"]);
    // Equal values may still take different amounts of heap, so the memory is compared apart from
    // the content, here and for each payload member below.
    EXPECT_EQ(chunk->identifier.heap_bytes(), message["identifier"].heap_bytes());
    // The pairs hold references into chunk and nothing is copied, so chunk has to outlive the
    // loop.
    const std::pair<const Value&, const char*> members[] = {
        {chunk->handle, "connHandle"},       {chunk->offset, "offset"}, {chunk->channel, "channel"},
        {chunk->samplesLength, "samplesLength"}, {chunk->rssi, "rssi"},   {chunk->antenna, "antenna"},
        {chunk->samples, "samples"}};
    for (const auto& [value, key] : members) {
        EXPECT_EQ(value, payload[key]) << key;  // the same kind and value, or the same packet text
        EXPECT_EQ(value.heap_bytes(), payload[key].heap_bytes()) << key;
    }
    EXPECT_TRUE(chunk->samples.is_written());
    // The kept text is rewritten, not copied from the input: the integer -0 becomes 0 and the real
    // 1.0E2 becomes 100.0, while -0.0 keeps its sign. The order of the members, the escapes and
    // the empty sample stay as they came.
    EXPECT_EQ(chunk->samples.written_text(),
              R"([{"i": -5, "q": 93}, {"i": 86.25, "q": 0}, {"q": 100.0, "i": -0.0}, {"i": 123456789012345678, )"
              R"("q": 5, "t\"ag": "x\ny", "flag": false, "nothing": null}, {}])");
}

// The caller names the handle key, and a chunk of the other kind is declined rather than read with
// the wrong handle.
TEST(AoaChunkReader, ReadsTheHandleKeyOfItsKind) {
    std::string cl_chunk = kChunk;
    // Both keys have ten letters, so the replacement changes the key and nothing around it.
    cl_chunk.replace(cl_chunk.find("connHandle"), 10, "syncHandle");
    JsonReadScratch scratch;
    EXPECT_TRUE(read_aoa_chunk(cl_chunk, "syncHandle", scratch).has_value());
    EXPECT_FALSE(read_aoa_chunk(cl_chunk, "connHandle", scratch).has_value());
    EXPECT_FALSE(read_aoa_chunk(kChunk, "syncHandle", scratch).has_value());
}

// Every text cut short is declined, wherever the cut falls, also after a
// longer text has left its bytes in the scratch.
TEST(AoaChunkReader, DeclinesEveryTextCutShort) {
    JsonReadScratch scratch;
    // Blanks after the document are accepted. This first read also fills the scratch with a text
    // longer than any of the cuts that follow.
    ASSERT_TRUE(read_aoa_chunk(kChunk + "  ", "connHandle", scratch).has_value());
    // The loop stops one byte short of the whole text, because the whole text is accepted.
    for (std::size_t size = 0; size < kChunk.size(); ++size)
        ASSERT_FALSE(read_aoa_chunk(std::string_view(kChunk).substr(0, size), "connHandle", scratch).has_value())
            << size;
}

// A sample's number in each written form: kept with the packet text that
// parse_json writes of it, or declined (a text that parse_json refuses, an
// integer of more than 18 digits, a real beyond the double range).
TEST(AoaChunkReader, SampleNumbersAsTheGeneralReaderWritesThem) {
    // The last entry ends in a blank, which puts white space between the number and the closing
    // brace of its sample.
    const std::string taken[] = {"0", "-0", "7", "-5", "2.5", "1E+2", "-0.0", "1e-2", "123456789012345678", "1 "};
    // The first entry would fit a signed 64-bit integer, whose largest value is
    // 9223372036854775807; it is declined for its 19 digits, not for its size.
    const std::string declined[] = {"1234567890123456789", "01", "1.", "+1", ".5", "-", "1x", "--1", "1e400"};
    const auto with_number = [](const std::string& number) {
        std::string text = kChunk;
        // The seven characters replaced are "q": 93 without the brace after them, so "7" gives
        // {"i": -5, "q": 7} and the rest of the chunk stays as it was.
        return text.replace(text.find(R"("q": 93)"), 7, R"("q": )" + number);
    };
    JsonReadScratch scratch;
    for (const std::string& number : taken) {
        const std::string text = with_number(number);
        const std::optional<AoaChunk> chunk = read_aoa_chunk(text, "connHandle", scratch);
        ASSERT_TRUE(chunk.has_value()) << number;
        // Both sides hold the samples as packet text, so this compares how the number is written,
        // not just its numeric value: 1E+2 and 100 would differ.
        EXPECT_EQ(chunk->samples, parse_json(text, samples_path)["message"]["payload"]["samples"]) << number;
    }
    for (const std::string& number : declined)
        EXPECT_FALSE(read_aoa_chunk(with_number(number), "connHandle", scratch)) << number;
}

using test::Declined;

class AoaChunkDeclines : public testing::TestWithParam<Declined> {};

// Each case replaces the first place where its "from" text occurs in kChunk. As kChunk itself is
// accepted, the replacement must be what gets the text declined.
TEST_P(AoaChunkDeclines, AnythingButTheCommonForm) {
    const Declined& c = GetParam();
    std::string text = kChunk;
    const auto at = text.find(c.from);
    // A case whose text no longer occurs in kChunk stops here with that text named; without this
    // check, replace would throw std::out_of_range.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    JsonReadScratch scratch;
    EXPECT_FALSE(read_aoa_chunk(text, "connHandle", scratch).has_value()) << c.name << ": " << text;
}

// Stands in for the opening "samples": [{ of kChunk. It writes 1025 small samples and then opens
// one more brace, which the rest of the first original sample closes. The result is well-formed
// JSON with 1025 + 5 = 1030 samples, so only their number can be the reason to decline it.
const std::string kSomeSamples = std::string(R"("samples": [)") + [] {
    std::string samples;
    for (int k = 0; k < 1025; ++k) samples += std::string(k ? ", " : "") + R"({"i": 1, "q": 2})";
    return samples;
}() + R"(, {)";

// Many of these texts are valid JSON and are declined for their form alone, such as members in
// another order or one more payload member. The NUL case is joined from std::string pieces so that
// the byte and the brace after it stay part of the text. The names become test names, so they must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AoaChunkDeclines,
    testing::Values(
        Declined{"MembersOutOfOrder", R"("connHandle": 1, "offset": 32)", R"("offset": 32, "connHandle": 1)"},
        Declined{"APayloadMemberTwice", R"("offset": 32,)", R"("offset": 32, "offset": 32,)"},
        Declined{"AMemberOfASampleTwice", R"({"i": -5, "q": 93})", R"({"i": -5, "i": 93})"},
        Declined{"TheOtherKindsHandle", R"("connHandle")", R"("syncHandle")"},
        Declined{"AnUnknownPayloadMember", R"("rssi": -53,)", R"("rssi": -53, "power": 3,)"},
        Declined{"AntennaLeftOut", R"("antenna": 1e0, )", ""},
        Declined{"AMemberAfterTheSamples", R"({}]})", R"({}], "x": 1})"},
        Declined{"AnArrayInTheMessage", R"("after": 1)", R"("after": [1])"},
        Declined{"AnObjectAtTheTopLevel", R"("last": "x")", R"("last": {})"},
        Declined{"ThePayloadTwice", R"("none": null,)", R"("none": null, "payload": {},)"},
        Declined{"TheMessageTwice", R"("last": "x")", R"("message": {"payload": {}})"},
        Declined{"AnObjectInTheEnvelope", R"("seq": 7)", R"("seq": {})"},
        Declined{"AnIntegerBeyond64Bits", R"("rssi": -53)", R"("rssi": -123456789012345678901)"},
        Declined{"NineteenDigits", R"("i": 123456789012345678)", R"("i": 1234567890123456789)"},
        Declined{"NaN", R"("rssi": -53)", R"("rssi": NaN)"},
        Declined{"InfinityInASample", R"("q": 93)", R"("q": -Infinity)"},
        Declined{"ARealBeyondTheDoubleRange", R"("rssi": -53)", R"("rssi": 1e999)"},
        Declined{"AHandleThatIsAText", R"("connHandle": 1)", R"("connHandle": "1")"},
        Declined{"AnIdentifierThatIsANumber", R"("01:AB:23:CD:45:EF caf\u00e9 \u20ac and a little more")", "5"},
        Declined{"ALoneSurrogateEscape", R"(caf\u00e9)", R"(caf\udc00)"},
        Declined{"BytesThatAreNotUTF8", "caf", "ca\xff"},
        Declined{"AnArrayInASample", R"("q": 93})", R"("q": [93]})"},
        Declined{"SamplesThatAreNotObjects", R"({"i": -5, "q": 93})", "5"},
        Declined{"MoreThan1024Samples", R"("samples": [{)", kSomeSamples},
        Declined{"TextAfterTheDocument", R"("x"})", R"("x"} {})"},
        Declined{"ANULByteAfterTheDocument", R"("x"})", std::string(R"("x"})") + '\0' + "{"},
        Declined{"NotJSON", R"("channel": 37.5,)", R"("channel": 37.5,,)"},
        Declined{"NoIdentifier", R"("identifier": "01:AB:23:CD:45:EF caf\u00e9 \u20ac and a little more", )", ""},
        Declined{"AMessageThatIsNotAnObject", R"("message": {)", R"("message": 5, "other": {)"},
        Declined{"TheIdentifierTwice", R"("last": "x")",
                 R"("identifier": "01:AB:23:CD:45:EF caf\u00e9 \u20ac and a little more")"}),
    [](const testing::TestParamInfo<Declined>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webproxy
