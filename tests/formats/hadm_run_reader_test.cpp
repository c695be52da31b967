// The typed reading of HADM raw results: a run in the common form gives
// exactly the values that parse_json gives, and every other form is
// declined, to be parsed whole.

#include <gtest/gtest.h>

#include <string>

#include "formats/hadm_run_reader.hpp"
#include "formats/json_reader.hpp"
#include "tests/formats/declined_form.hpp"

namespace webproxy {
namespace {

// Two tones as the back end writes them, with a few less usual values: a
// real, a long and a short status, two paths on one tone and none on the
// other, an escaped identifier.
const std::string kRun =
    R"({"identifier": "01:AB:23:CD:45:EF \u00e9", "message": {"originator": "Nwp", "command": )"
    R"("RTLS_CMD_HADM_RESULT_RAW", "payload": {"connHandle": 1, "offset": 40, "samplesLength": 80, )"
    R"("role": "HADM_INITIATOR", "samples": [{"freq": 2402, "status": "PACKET_CORRECTLY_RECEIVED", "pkRssi": -51, )"
    R"("pkRttTicks": 0, "dcOffset": {"i": 630, "q": -802.5}, "ant0Sample": {"i": 975, "q": -522}, )"
    R"("ant1Sample": {"i": 1, "q": 2}}, {"freq": 2.4e3, "status": "LOST", "pkRssi": -52, "pkRttTicks": 3, )"
    R"("dcOffset": {"i": 1, "q": 2}}, {"freq": 2404, "status": "PACKET_CORRECTLY_RECEIVED", "pkRssi": -51, )"
    R"("pkRttTicks": 0, "dcOffset": {"i": 630, "q": -802}, "ant0Sample": {"i": 975, "q": -522}}], )"
    R"("numAntennaPaths": 2}}})";

// The expected values come from parse_json on the same text, so the general reader defines what is
// right and a changed kRun needs no new expectations here, as long as it stays in the common form.
TEST(HadmRunReader, GivesTheValuesOfTheGeneralReader) {
    JsonReadScratch scratch;
    const std::optional<HadmRun> run = read_hadm_run(kRun, scratch);
    ASSERT_TRUE(run.has_value());
    const Value message = parse_json(kRun);
    const Value& payload = message["message"]["payload"];
    EXPECT_EQ(run->identifier, message["identifier"]);
    EXPECT_EQ(run->connHandle, payload["connHandle"]);
    EXPECT_EQ(run->offset, payload["offset"]);
    EXPECT_EQ(run->samplesLength, payload["samplesLength"]);
    EXPECT_EQ(run->role, payload["role"]);
    EXPECT_EQ(run->numAntennaPaths, payload["numAntennaPaths"]);
    // What the refusal of an oversized run counts.
    EXPECT_EQ(run->samples_heap_bytes, payload["samples"].heap_bytes());
    const Array& samples = payload["samples"].as_array();
    // An ASSERT, because the loop indexes run->tones by the positions of the general reader's
    // array.
    ASSERT_EQ(run->tones.size(), samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const HadmRunTone& tone = run->tones[k];
        const Value& sample = samples[k];
        EXPECT_EQ(tone.freq, sample["freq"]) << k;
        EXPECT_EQ(tone.status, sample["status"]) << k;
        // Equal texts could still be accounted for differently, so the heap size is compared as
        // well, for the 4-character status and the 25-character one.
        EXPECT_EQ(tone.status.heap_bytes(), sample["status"].heap_bytes()) << k;
        EXPECT_EQ(tone.pkRssi, sample["pkRssi"]) << k;
        EXPECT_EQ(tone.pkRttTicks, sample["pkRttTicks"]) << k;
        EXPECT_EQ(tone.dc_i, sample["dcOffset"]["i"]) << k;
        EXPECT_EQ(tone.dc_q, sample["dcOffset"]["q"]) << k;
        // Five members belong to each tone whatever its paths: freq, status, pkRssi, pkRttTicks
        // and dcOffset. The rest are antenna samples, so the three tones with 7, 5 and 6 members
        // must report 2, 0 and 1 paths.
        ASSERT_EQ(tone.paths, sample.as_object().size() - 5) << k;
        for (std::size_t p = 0; p < tone.paths; ++p) {
            // The member's name is built from the index, which ties path_i[p] and path_q[p] to the
            // antenna number and not merely to some sample of the tone.
            const Value& path = sample["ant" + std::to_string(p) + "Sample"];
            EXPECT_EQ(tone.path_i[p], path["i"]) << k << " " << p;
            EXPECT_EQ(tone.path_q[p], path["q"]) << k << " " << p;
        }
    }
}

// With no tones left, the array's own size must still agree with that of the general reader.
TEST(HadmRunReader, AnEmptyRunTakesNothing) {
    std::string text = kRun;
    // 12 is the length of "samples": [ with its quotes, colon, space and bracket, so the erased
    // range starts just inside the array and ends before its closing bracket, leaving "samples":
    // [].
    const auto from = text.find(R"("samples": [)") + 12;
    text.erase(from, text.find(R"(], "numAntennaPaths")") - from);
    JsonReadScratch scratch;
    const std::optional<HadmRun> run = read_hadm_run(text, scratch);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->tones.empty());
    EXPECT_EQ(run->samples_heap_bytes, parse_json(text)["message"]["payload"]["samples"].heap_bytes());
}

// Every text cut short is declined, wherever the cut falls (in a number, a
// key, between tokens), also after a longer text has left its bytes in the
// scratch.
TEST(HadmRunReader, DeclinesEveryTextCutShort) {
    JsonReadScratch scratch;
    // Fills the scratch with the complete document first. A reader that ran past the end of a
    // shorter text would then find the missing rest there and wrongly succeed. It also shows that
    // trailing spaces are accepted.
    ASSERT_TRUE(read_hadm_run(kRun + "   ", scratch).has_value());
    // Covers each length from 0 to one byte less than the whole. The string_view points into kRun,
    // so the byte after the cut is the next one of the document and not a terminating NUL; the
    // reader has to respect the given size.
    for (std::size_t size = 0; size < kRun.size(); ++size)
        ASSERT_FALSE(read_hadm_run(std::string_view(kRun).substr(0, size), scratch).has_value()) << size;
}

// A number in each written form: taken with the value that parse_json
// gives, or declined (a text that parse_json refuses, an integer of more
// than 18 digits, a real beyond the double range).
TEST(HadmRunReader, NumbersAsTheGeneralReaderReadsThem) {
    // The two longest have 18 digits, the most that is taken for an integer. The last two carry
    // white space after the number, which must end it without changing it.
    const std::string taken[] = {"0",    "-0",    "-0.0", "7", "-51", "2.5", "1E+2", "1e-2", "2e0", "1.5E3",
                                 "123456789012345678", "-123456789012345678", "1 ", "1\n"};
    // Being declined does not make a number invalid: 1234567890123456789 fits in 64 bits but has
    // 19 digits, and parse_json reads 1e400 and Infinity as infinities. Others, such as 01 and 1.,
    // are no JSON numbers and are left for the general reader to refuse.
    const std::string declined[] = {"1234567890123456789", "1e400", "01", "1.",  "+1", "1e",       ".5",
                                    "-",                   "1x",    "1.e2", "--1", "0x1", "Infinity", "-NaN"};
    // A pkRttTicks of 3 occurs once in kRun, in the second tone; the others are 0. The result is
    // therefore looked up at index 1 below, and changing that value in kRun breaks this helper.
    const auto with_number = [](const std::string& number) {
        std::string text = kRun;
        const std::string from = R"("pkRttTicks": 3)";
        return text.replace(text.find(from), from.size(), R"("pkRttTicks": )" + number);
    };
    // One scratch serves all the numbers, so a declined text must not disturb the next reading
    // either.
    JsonReadScratch scratch;
    for (const std::string& number : taken) {
        const std::string text = with_number(number);
        const std::optional<HadmRun> run = read_hadm_run(text, scratch);
        ASSERT_TRUE(run.has_value()) << number;
        EXPECT_EQ(run->tones[1].pkRttTicks, parse_json(text)["message"]["payload"]["samples"].as_array()[1]["pkRttTicks"])
            << number;
    }
    for (const std::string& number : declined) EXPECT_FALSE(read_hadm_run(with_number(number), scratch)) << number;
}

TEST(HadmRunReader, TakesEscapedKeysAndWhiteSpace) {
    std::string text = kRun;
    // 12 and, on the next line, 9 are the lengths of the pieces replaced; they must follow any
    // change to the searched texts.
    text.replace(text.find(R"("freq": 2404)"), 12, "\"\\u0066req\"\t:\r\n2404");
    text.replace(text.find(R"("message")"), 9, R"("m\u0065ssage")");
    JsonReadScratch scratch;
    const std::optional<HadmRun> run = read_hadm_run(" \n" + text + "\n", scratch);
    ASSERT_TRUE(run.has_value());
    // This is the tone whose key was rewritten, so the value shows that the escaped key was
    // matched and not skipped.
    EXPECT_EQ(run->tones[2].freq, Value(2404));
}

using test::Declined;

class HadmRunDeclines : public testing::TestWithParam<Declined> {};

// Makes one edit to kRun, at the first place where the "from" text occurs, and expects no result.
TEST_P(HadmRunDeclines, AnythingButTheCommonForm) {
    const Declined& c = GetParam();
    std::string text = kRun;
    const auto at = text.find(c.from);
    // Without this check, a row whose text is no longer in kRun would pass an invalid position to
    // replace, which throws without naming the row.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    JsonReadScratch scratch;
    EXPECT_FALSE(read_hadm_run(text, scratch).has_value()) << c.name << ": " << text;
}

// Some rows are sound JSON in an unusual shape, such as swapped members, a fifth path or a null;
// others are broken JSON. Both get the same answer, an empty optional. The last rows edit
// "originator", which has no counterpart in the values compared above, so faults in members that
// are passed over count too. The NUL row gives its length, 5, since a plain literal would end at
// the NUL. Row names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HadmRunDeclines,
    testing::Values(
        Declined{"MembersOutOfOrder", R"("connHandle": 1, "offset": 40)", R"("offset": 40, "connHandle": 1)"},
        Declined{"ToneMembersOutOfOrder", R"("pkRssi": -51, "pkRttTicks": 0)", R"("pkRttTicks": 0, "pkRssi": -51)"},
        Declined{"PathsOutOfOrder", R"("ant0Sample": {"i": 975, "q": -522}, "ant1Sample")",
                 R"("ant1Sample": {"i": 975, "q": -522}, "ant0Sample")"},
        Declined{"AFifthPath", R"("ant1Sample": {"i": 1, "q": 2}})",
                 R"("ant1Sample": {"i": 1, "q": 2}, "ant2Sample": {"i": 1, "q": 2}, "ant3Sample": {"i": 1, )"
                 R"("q": 2}, "ant4Sample": {"i": 1, "q": 2}})"},
        Declined{"ToneMemberTwice", R"("pkRssi": -51,)", R"("pkRssi": -51, "pkRssi": -51,)"},
        Declined{"NoDcOffset", R"("pkRttTicks": 3, "dcOffset": {"i": 1, "q": 2}})", R"("pkRttTicks": 3})"},
        Declined{"AnUnknownToneMember", R"("pkRttTicks": 3,)", R"("pkRttTicks": 3, "gain": 1,)"},
        Declined{"QBeforeI", R"({"i": 630, "q": -802.5})", R"({"q": -802.5, "i": 630})"},
        Declined{"AThirdPartOfAPair", R"({"i": 630, "q": -802.5})", R"({"i": 630, "q": -802.5, "r": 1})"},
        Declined{"ANullRssi", R"("pkRssi": -52)", R"("pkRssi": null)"},
        Declined{"AStatusThatIsANumber", R"("status": "LOST")", R"("status": 3)"},
        Declined{"ARoleThatIsANumber", R"("role": "HADM_INITIATOR")", R"("role": 1)"},
        Declined{"AnIntegerBeyond64Bits", R"("pkRttTicks": 3)", R"("pkRttTicks": 30000000000000000000)"},
        Declined{"NaN", R"("freq": 2404)", R"("freq": NaN)"},
        Declined{"NoNumAntennaPaths", R"(, "numAntennaPaths": 2)", ""},
        Declined{"SamplesNotAnArray", R"("samples": [{)", R"("samples": {"x": [{)"},
        Declined{"ALoneSurrogateInTheStatus", R"("LOST")", R"("LO\udc00ST")"},
        Declined{"TextAfterTheDocument", R"(2}}})", R"(2}}} 1)"},
        Declined{"ANulAfterTheDocument", R"(2}}})", std::string("2}}}\0", 5)},
        Declined{"AnUnclosedTopLevelObject", R"(2}}})", R"(2}})"},
        Declined{"AClosingTooMany", R"(2}}})", R"(2}}}})"},
        Declined{"ACommaBeforeAClosing", R"("ant1Sample": {"i": 1, "q": 2}})", R"("ant1Sample": {"i": 1, "q": 2},})"},
        Declined{"AMissingComma", R"("pkRssi": -52, )", R"("pkRssi": -52 )"},
        Declined{"AMissingColon", R"("pkRssi": -52)", R"("pkRssi" -52)"},
        Declined{"AnUnclosedSamplesArray", R"(}], "numAntennaPaths")", R"(}, "numAntennaPaths")"},
        Declined{"AByteOrderMark", R"({"identifier")", "\xEF\xBB\xBF{\"identifier\""},
        Declined{"AControlCharacterInAText", R"("Nwp")", "\"N\x01wp\""},
        Declined{"NotUtf8InATextThatIsNotRead", R"("Nwp")", "\"N\xC3wp\""},
        Declined{"AContainerInTheEnvelope", R"("Nwp")", R"([1])"},
        Declined{"AWideNumberInTheEnvelope", R"("Nwp")", R"(1e999)"}),
    [](const testing::TestParamInfo<Declined>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webproxy
