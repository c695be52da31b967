// When the engine counts as silent, and when it answers again, at times the
// test chooses (the lines through the UDP workers: udp_link_test.cpp).

#include <gtest/gtest.h>

#include <vector>

#include "links/engine_silence.hpp"

namespace webproxy {
namespace {

using namespace std::chrono_literals;
using Change = EngineSilence::Change;

// One step: at the given second, packets go out, an answer comes, and/or the
// detector is checked, which must tell the expected change.
struct Step {
    // Seconds since the story's start, not since the previous step; within a story they only rise.
    int second;
    bool sent;
    bool answered;
    // Change::none means there is nothing new to tell, not that the engine answers: at 31 s and
    // 500 s in the third story it is still silent.
    Change expected;
};

struct Story {
    const char* name;
    std::vector<Step> steps;
};

TEST(EngineSilence, FallsSilentOnceAfterTheThresholdAndAnswersAgainOnce) {
    // The threshold of 30 s is inclusive: with a packet at 0 s, the check at 29 s tells nothing
    // and the one at 30 s tells the silence, though another packet went out at 20 s. After an
    // answer at 25 s, the count runs from the next packet at 26 s, so 50 s (24 s later) is too
    // early and 56 s is due.
    const Story stories[] = {
        {"nothing sent: never silent", {{0, false, false, Change::none}, {100, false, false, Change::none}}},
        {"answered in time",
         {{0, true, false, Change::none}, {29, false, true, Change::none}, {60, false, false, Change::none}}},
        {"silence counts from the first packet left unanswered, and is told once",
         {{0, true, false, Change::none},
          {20, true, false, Change::none},
          {29, false, false, Change::none},
          {30, false, false, Change::fell_silent},
          {31, true, false, Change::none},
          {500, true, false, Change::none}}},
        {"the first answer after the silence is told once",
         {{0, true, false, Change::none},
          {40, false, false, Change::fell_silent},
          {45, false, true, Change::answers_again},
          {46, false, true, Change::none},
          {47, true, false, Change::none}}},
        {"an answer starts the count again",
         {{0, true, false, Change::none},
          {25, false, true, Change::none},
          {26, true, false, Change::none},
          {50, false, false, Change::none},
          {56, false, false, Change::fell_silent}}},
        {"silent again after answering again",
         {{0, true, false, Change::none},
          {30, false, false, Change::fell_silent},
          {31, false, true, Change::answers_again},
          {32, true, false, Change::none},
          {62, false, false, Change::fell_silent}}},
    };
    // Second 0 lies 1000 s past the clock's epoch, so no step's time equals a default time_point.
    const auto start = EngineSilence::Clock::time_point{} + 1000s;
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        // A fresh detector for each story, as it carries state from one step to the next.
        EngineSilence silence(30s);
        for (const Step& step : story.steps) {
            const auto now = start + std::chrono::seconds(step.second);
            // Events go in before the check, so a step's expected change already takes them into
            // account.
            if (step.sent) silence.packets_sent(now);
            if (step.answered) silence.answer_received();
            EXPECT_EQ(silence.check(now), step.expected) << "at " << step.second << " s";
        }
    }
}

TEST(EngineSilence, TheAnswersAgainLineTellsHowLongTheSilenceLasted) {
    EngineSilence silence(30s);
    const auto start = EngineSilence::Clock::time_point{} + 1000s;
    silence.packets_sent(start);
    // An ASSERT, since the rest needs a silence that has already been told.
    ASSERT_EQ(silence.check(start + 31s), Change::fell_silent);
    silence.answer_received();
    ASSERT_EQ(silence.check(start + 75s), Change::answers_again);
    // The 75 s run from the packets at start to the check that tells the answer, not from the
    // check at 31 s, which would give 44 s.
    EXPECT_EQ(engine_answers_again_line(silence.last_silence()),
              "- WebSocket Proxy Engine Answers : answers again after 75 s without one");
    EXPECT_EQ(engine_silent_line(30s, "127.0.0.1:9002"),
              "- WebSocket Proxy Engine Silent : no answer for 30 s to the packets sent to 127.0.0.1:9002");
}

}  // namespace
}  // namespace webproxy
