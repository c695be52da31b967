// What a snapshot of the monitoring port carries of a sampled text: at most
// 64 KiB once escaped, cut at the end of a whole character, whatever escapes
// its characters need.

#include <gtest/gtest.h>

#include <string>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"
#include "monitoring/monitor_server.hpp"

namespace webproxy {
namespace {

constexpr std::size_t kMostBytes = TrafficSampler::max_sample_bytes;

// unit repeated until the text holds at least `bytes` bytes.
std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

TEST(MonitorSnapshot, ASampledTextTakesAtMost64KiBOnceEscapedCutAtAWholeCharacter) {
    Metrics metrics;
    const OriginPolicy origin_policy;
    MonitorServer server("127.0.0.1", 0, metrics, Value(Object{}), origin_policy);
    struct Case {
        const char* name;
        std::string unit;   // repeated to make the text
        std::size_t bytes;  // the text's size at least
        bool cut;
        std::string prefix = "";  // before the repeated units
    };
    const Case cases[] = {
        {"plain, fits exactly with its quotes", "a", kMostBytes - 2, false},
        {"plain, one byte too many", "a", kMostBytes - 1, true},
        {"quotes (two-byte escapes)", "\"", 40'000, true},
        {"control characters (six-byte escapes)", "\x01", 60'000, true},
        {"three-byte UTF-8 (six-byte escapes)", "\xe2\x82\xac", 40'000, true},
        {"four-byte UTF-8 (surrogate pairs, twelve bytes)", "\xf0\x9f\x98\x80", 30'000, true},
        {"all of them", "a\"\x01\xe2\x82\xac\xf0\x9f\x98\x80", 60'000, true},
        {"small", "\xf0\x9f\x98\x80", 100, false},
        // Room is left for half a surrogate pair, which must not be taken.
        {"a surrogate pair that only half fits", "\xf0\x9f\x98\x80", 30'000, true, "aaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.prefix + repeated(c.unit, c.bytes);
        const TrafficSample sample{1, std::chrono::system_clock::now(), Direction::engine_answer, {}, {}, text, false};
        const Value document = parse_json(server.snapshot_text({sample}));
        const Value& shown = document["traffic"].as_array().at(0);
        const std::string& shown_text = shown["text"].as_string();
        std::string literal;
        append_json_string(literal, shown_text);

        EXPECT_LE(literal.size(), kMostBytes);
        EXPECT_EQ(shown["cut"].as_bool(), c.cut);
        // A prefix: a character cut in two would have come back as U+FFFD.
        EXPECT_TRUE(text.starts_with(shown_text)) << "cut inside a character";
        // Cut no shorter than needed: the next character would not have fitted.
        if (c.cut) {
            ASSERT_LT(shown_text.size(), text.size());
            const auto lead = static_cast<unsigned char>(text[shown_text.size()]);
            const std::size_t next = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            std::string longer;
            append_json_string(longer, text.substr(0, shown_text.size() + next));
            EXPECT_GT(longer.size(), kMostBytes);
        } else {
            EXPECT_EQ(shown_text, text);
        }
    }
}

}  // namespace
}  // namespace webproxy
