// The proxy's verdict on itself: which facts make it degraded or failing,
// and the counts of the last minute it weighs.

#include <gtest/gtest.h>

#include "monitoring/health.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;

// One row of the verdict table: the facts go to judge, and state and reasons must match what it
// returns, the reasons word for word and in order. The name only labels a failed check.
struct Case {
    const char* name;
    HealthFacts facts;
    HealthState state;
    std::vector<std::string> reasons;
};

// The baseline that the cases start from. Facts not set here keep their defaults, and the "all
// well" case checks that the whole adds up to ok with no reasons.
HealthFacts well() {
    HealthFacts facts;
    facts.backend_connected = true;
    facts.backend_ever_connected = true;
    return facts;
}

// Takes the facts by value, so a change touches only this copy and no case affects another. The
// plain function pointer accepts only lambdas without captures.
HealthFacts with(HealthFacts facts, void (*change)(HealthFacts&)) {
    change(facts);
    return facts;
}

TEST(Health, EachFactWeighsAsAnOperatorWould) {
    // The disk cases fix the bounds. Without a limit, exactly low_free_space free is still ok.
    // With one, free space is weighed against the room left to captures: 10 MiB free is degraded
    // against 20 MiB but ok against 5 MiB.
    const Case cases[] = {
        {"all well", well(), HealthState::ok, {}},
        {"before the back end connects", with(well(), [](HealthFacts& f) { f.backend_connected = f.backend_ever_connected = false; }),
         HealthState::failing, {"back end not connected"}},
        {"back end gone", with(well(), [](HealthFacts& f) { f.backend_connected = false; }), HealthState::failing,
         {"back end gone: its connection ended and is not reopened"}},
        {"engine port not bound", with(well(), [](HealthFacts& f) { f.engine_listening = false; }), HealthState::failing,
         {"engine answers cannot arrive: their port is not bound"}},
        {"engine silent", with(well(), [](HealthFacts& f) { f.engine_silent = true; }), HealthState::degraded,
         {"engine silent: packets sent for 30 s or more without an answer"}},
        {"a feature not loaded", with(well(), [](HealthFacts& f) { f.load_failures[2] = "cannot open 'x.json': gone"; }),
         HealthState::degraded, {"hadm settings not loaded: cannot open 'x.json': gone"}},
        {"errors, failed captures and refusals of the last minute",
         with(well(), [](HealthFacts& f) { f.message_errors = 1; f.capture_failures = 3; f.frontends_refused = 2; }),
         HealthState::degraded,
         {"1 message error in the last minute", "3 captures not saved in the last minute",
          "2 front ends refused in the last minute"}},
        {"a full disk without a limit", with(well(), [](HealthFacts& f) { f.raw_data_free_bytes = 100 << 20; }),
         HealthState::degraded, {"capture folder's file system nearly full: 100 MiB free, no limit set"}},
        {"plenty of room without a limit", with(well(), [](HealthFacts& f) { f.raw_data_free_bytes = low_free_space; }),
         HealthState::ok, {}},
        {"less room than the limit allows",
         with(well(), [](HealthFacts& f) { f.raw_data_free_bytes = 10 << 20; f.raw_data_room_bytes = 20 << 20; }),
         HealthState::degraded,
         {"capture folder's file system nearly full: 10 MiB free, less than the limit still lets captures take (20 MiB)"}},
        {"a small disk with a smaller limit",
         with(well(), [](HealthFacts& f) { f.raw_data_free_bytes = 10 << 20; f.raw_data_room_bytes = 5 << 20; }),
         HealthState::ok, {}},
        {"failing reasons first",
         with(well(), [](HealthFacts& f) { f.engine_silent = true; f.backend_connected = false; }), HealthState::failing,
         {"back end gone: its connection ended and is not reopened",
          "engine silent: packets sent for 30 s or more without an answer"}},
    };
    for (const Case& c : cases) {
        const Health health = judge(c.facts);
        EXPECT_EQ(health.state, c.state) << c.name;
        // Compares whole vectors, so a missing, extra or reordered reason fails too; the last case
        // relies on this to see the failing reason ahead of the degraded one.
        EXPECT_EQ(health.reasons, c.reasons) << c.name;
    }
}

TEST(Health, ALongLoadFailureIsShortenedAtACharacter) {
    HealthFacts facts = well();
    facts.load_failures[0] = std::string(198, 'a') + "\u00e9\u00e9 and more";
    const Health health = judge(facts);
    // Stops the test here if there is no reason, before the next line reads the first one.
    ASSERT_EQ(health.reasons.size(), 1u);
    EXPECT_EQ(health.reasons[0], "aoa settings not loaded: " + std::string(198, 'a') + "\u00e9...");
}

// Totals sampled at the given seconds: the growth since the newest sample at
// least a minute old (or since the first).
TEST(Health, CountsOverTheLastMinuteOnly) {
    struct Sample {
        int second;
        std::int64_t total;
        std::int64_t expected;
    };
    // At 61 s the newest sample at least a minute old is that of 1 s, hence 26 - 8 = 18. At 400 s
    // it is that of 151 s, hence 30 - 27 = 3, although that growth may be older than a minute.
    const Sample samples[] = {{0, 5, 0},     {1, 8, 3},     {30, 20, 15},  {59, 20, 15},  {61, 26, 18},
                              {90, 26, 6},   {150, 26, 0},  {151, 27, 1},  {400, 30, 3},  {401, 30, 3},  {461, 30, 0}};
    // One counter takes all the samples in order of time, since each result depends on those added
    // before.
    LastMinuteCount count;
    const auto start = std::chrono::steady_clock::time_point{};
    for (const Sample& s : samples)
        EXPECT_EQ(count.add(start + std::chrono::seconds(s.second), s.total), s.expected) << "at " << s.second << " s";
}

// Asked many times a second (each /status request asks), it keeps one
// sample a second, and still counts the last minute.
TEST(Health, CountsAskedOftenStillCountTheLastMinute) {
    LastMinuteCount count;
    const auto start = std::chrono::steady_clock::time_point{};
    // The total grows by one a second, as the division drops the milliseconds. At 120 s the sample
    // to compare with is that of 60 s, so the growth is 120 - 60 = 60.
    for (int ms = 0; ms <= 120'000; ms += 5) count.add(start + std::chrono::milliseconds(ms), ms / 1000);
    EXPECT_EQ(count.add(start + 120s, 120), 60);
}

}  // namespace
}  // namespace webproxy
